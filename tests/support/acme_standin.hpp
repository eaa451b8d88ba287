#pragma once
// The body of our acme.sh stand-in, written at ACME_SH_PATH under a temporary root: it appends
// "HOME=<home> <args>" to calls.log beside itself; --issue fails with "boom" on standard error
// for a domain beginning with "fail." and with 3000 'x' for one beginning with "long.";
// --install-cert fails for "noinstall." and otherwise writes a real openssl pair (CN the domain
// without its "*.") to the --fullchain-file and --key-file targets.
namespace tarvo::testing {

inline constexpr const char* kAcmeStandin = R"(#!/bin/bash
echo "HOME=$HOME $*" >> "$(dirname "$0")/calls.log"
domain=""; cert=""; key=""; mode=""
while [ $# -gt 0 ]; do
  case "$1" in
    --issue) mode=issue ;;
    --install-cert) mode=install ;;
    -d) shift; domain="$1" ;;
    --fullchain-file) shift; cert="$1" ;;
    --key-file) shift; key="$1" ;;
  esac
  shift
done
case "$domain" in fail.*) [ "$mode" = issue ] && { echo boom >&2; exit 1; } ;; esac
case "$domain" in long.*) [ "$mode" = issue ] && { head -c 3000 /dev/zero | tr '\0' x >&2; exit 1; } ;; esac
case "$domain" in noinstall.*) [ "$mode" = install ] && { echo "no target" >&2; exit 2; } ;; esac
if [ "$mode" = install ]; then
  name="${domain#\*.}"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$key" \
    -out "$cert" -days 2 -subj "/CN=$name" 2>/dev/null || exit 3
fi
exit 0
)";

}  // namespace tarvo::testing
