#!/usr/bin/env bash
# OpenVPN clients of this server, from the server's easy-rsa PKI:
#   openvpn.sh --addclient <name>         issues a client certificate and writes /root/<name>.ovpn
#                                         (client-common.txt with the CA, the certificate, the key
#                                         and the tls-crypt or tls-auth key inline)
#   openvpn.sh --revokeclient <name> [-y] revokes the client's certificate and renews crl.pem
#                                         (asks first unless -y is given)
# When TARVO_ROOT is set, every absolute path below lies under it, as for the panel.
set -euo pipefail
umask 077

ROOT="${TARVO_ROOT:-}"
ROOT="${ROOT%/}"
SERVER_DIR="$ROOT/etc/openvpn/server"
EASYRSA_DIR="$SERVER_DIR/easy-rsa"
PKI_DIR="$EASYRSA_DIR/pki"
CLIENT_COMMON="$SERVER_DIR/client-common.txt"
PROFILE_DIR="$ROOT/root"
CERT_DAYS=3650

die() {
  echo "openvpn.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: openvpn.sh --addclient <name> | --revokeclient <name> [-y]" >&2
  exit 2
}

# Letters, digits, '.', '_' and '-', 1 to 64 of them; "." and "..", and a name that starts with
# '-', are refused.
check_name() {
  [[ $1 =~ ^[A-Za-z0-9_.-]{1,64}$ && $1 != . && $1 != .. && $1 != -* ]] ||
    die "invalid client name: $1"
}

# The server's own copy of easy-rsa when there is one, else the packaged program.
easyrsa() {
  local program="$EASYRSA_DIR/easyrsa"
  [[ -x $program ]] || program=/usr/share/easy-rsa/easyrsa
  (cd "$EASYRSA_DIR" && EASYRSA_PKI="$PKI_DIR" EASYRSA_BATCH=1 "$program" "$@")
}

# One run at a time changes the PKI.
lock_pki() {
  [[ -f $PKI_DIR/ca.crt ]] || die "no PKI at $PKI_DIR"
  exec 9>"$PKI_DIR/.openvpn-sh.lock"
  flock 9
}

# Prints a file from its first line that begins with "-----BEGIN <what>" on (the text dump
# before it is left out), or the whole file when <what> is empty; the last line always ends with
# a line break. Shell built-ins only: a profile is written for every new user.
print_from() {
  local what=$1 file=$2 line on=""
  [[ -n $what ]] || on=1
  while IFS= read -r line || [[ -n $line ]]; do
    [[ -z $on && $line == "-----BEGIN $what"* ]] && on=1
    [[ -z $on ]] || printf '%s\n' "$line"
  done <"$file"
}

write_profile() {
  local name=$1 out="$PROFILE_DIR/$name.ovpn"
  local tmp="$PROFILE_DIR/.$name.ovpn.$$"
  [[ -d $PROFILE_DIR ]] || mkdir -p "$PROFILE_DIR"
  {
    print_from "" "$CLIENT_COMMON"
    echo "<ca>"
    print_from CERTIFICATE "$PKI_DIR/ca.crt"
    echo "</ca>"
    echo "<cert>"
    print_from CERTIFICATE "$PKI_DIR/issued/$name.crt"
    echo "</cert>"
    echo "<key>"
    print_from "" "$PKI_DIR/private/$name.key"
    echo "</key>"
    if [[ -f $SERVER_DIR/tc.key ]]; then
      echo "<tls-crypt>"
      print_from "OpenVPN Static key" "$SERVER_DIR/tc.key"
      echo "</tls-crypt>"
    elif [[ -f $SERVER_DIR/ta.key ]]; then
      echo "key-direction 1"
      echo "<tls-auth>"
      print_from "OpenVPN Static key" "$SERVER_DIR/ta.key"
      echo "</tls-auth>"
    fi
  } >"$tmp" || {
    rm -f "$tmp"
    die "cannot write the profile of $name"
  }
  mv -f "$tmp" "$out"
}

add_client() {
  local name=$1
  check_name "$name"
  [[ -f $CLIENT_COMMON ]] || die "missing $CLIENT_COMMON"
  lock_pki
  [[ ! -e $PKI_DIR/issued/$name.crt ]] || die "client $name already exists"
  local log
  if ! log=$(EASYRSA_CERT_EXPIRE=$CERT_DAYS easyrsa build-client-full "$name" nopass 2>&1); then
    echo "$log" >&2
    die "cannot issue the certificate of $name"
  fi
  write_profile "$name"
  echo "client $name added: $PROFILE_DIR/$name.ovpn"
}

revoke_client() {
  local name=$1 confirm=$2
  check_name "$name"
  lock_pki
  [[ -e $PKI_DIR/issued/$name.crt ]] || die "no client named $name"
  if [[ $confirm != -y ]]; then
    local answer=""
    read -r -p "Revoke the client $name? [y/N]: " answer || true
    [[ $answer =~ ^[yY]$ ]] || die "revocation of $name aborted"
  fi
  local log
  if ! log=$(easyrsa revoke "$name" 2>&1); then
    echo "$log" >&2
    die "cannot revoke the certificate of $name"
  fi
  if ! log=$(EASYRSA_CRL_DAYS=$CERT_DAYS easyrsa gen-crl 2>&1); then
    echo "$log" >&2
    die "cannot renew the CRL"
  fi
  # The server reads the CRL after dropping its privileges.
  install -m 0644 "$PKI_DIR/crl.pem" "$SERVER_DIR/crl.pem.new"
  mv -f "$SERVER_DIR/crl.pem.new" "$SERVER_DIR/crl.pem"
  echo "client $name revoked"
}

case "${1:-}" in
  --addclient)
    [[ $# -eq 2 ]] || usage
    add_client "$2"
    ;;
  --revokeclient)
    [[ $# -eq 2 || ($# -eq 3 && $3 == -y) ]] || usage
    revoke_client "$2" "${3:-}"
    ;;
  *)
    usage
    ;;
esac
