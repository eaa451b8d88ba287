#!/usr/bin/env bash
# Throughput of client profile downloads on loopback: a user's OpenVPN profile of a node
# (GET /download_node_ovpn/<user>/<node>?token=...) and of the main server
# (GET /download_ovpn/<user>?token=...), each driven by wrk with the same threads, connections
# and duration, with the panel's CPU time per request. The cluster is the subscription bench's
# (three online nodes whose agents answer on 127.0.185.1-3).
# Run by hand; nothing in the build or CI runs it.
#
#   bench/profile_download_bench.sh [path/to/tarvocore]
#
# Without an argument tarvocore is built in Release in $BENCH_BUILD_DIR (default build/bench).
# Settings from the environment: WRK_THREADS (4), WRK_CONNECTIONS (16), WRK_DURATION (10s),
# WRK_WARMUP (2s), BENCH_ROUNDS (3).
# Result lines (key=value) go to stdout, everything else to stderr.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
bench_name=profile_download_bench
threads="${WRK_THREADS:-4}"
connections="${WRK_CONNECTIONS:-16}"
duration="${WRK_DURATION:-10s}"
warmup="${WRK_WARMUP:-2s}"
rounds="${BENCH_ROUNDS:-3}"
username=benchuser
salt=bench
password="profile-bench-$$"

. "$top/bench/http_bench_lib.sh"
ensure_tools
panel_binary "${1:-}"

bench_work profile-bench
beside_pages "$bin" "$work/program"
bin="$REPLY"
start_agents "$work/agent"

root="$work/panel"
start_panel "$root" "$password" 127.0.0.1
sqlite3 -bail -cmd ".timeout 10000" "$root/root/instance/users.db" <"$top/bench/sub_bench_seed.sql"

# The user's stored client profile, as the client script leaves it: the common part, then the
# certificate and key blocks.
mkdir -p "$root/root/ovpnfiles"
{
  cat "$root/etc/openvpn/server/client-common.txt"
  printf '<ca>\n'
  for ((i = 0; i < 20; i++)); do printf 'MIIDSzCCAjOgAwIBAgIUbenchbenchbenchbenchbenchbenchbenchbenchbench\n'; done
  printf '</ca>\n<cert>\n'
  for ((i = 0; i < 20; i++)); do printf 'MIIDVDCCAjygAwIBAgIRbenchbenchbenchbenchbenchbenchbenchbenchbench\n'; done
  printf '</cert>\n<key>\n'
  for ((i = 0; i < 26; i++)); do printf 'MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQbenchbenchbenchb\n'; done
  printf '</key>\n'
} >"$root/root/ovpnfiles/$username.ovpn"

secret="$(cat "$root/root/.secret_key")"
token="$(printf '%s' "$username$salt$secret" | sha256sum | cut -c1-6)"
routes=("node=/download_node_ovpn/$username/1?token=$token" "main=/download_ovpn/$username?token=$token")
for entry in "${routes[@]}"; do
  path="${entry#*=}"
  code="$(curl -sS --max-time 10 -o "$work/body" -w '%{http_code}' "$base$path")"
  [ "$code" = 200 ] || die "$path answered $code: $(head -c 300 "$work/body")"
  grep -q '^remote ' "$work/body" || die "$path gave no remote line"
  say "${entry%%=*}: $(wc -c <"$work/body") bytes"
done

echo "cores=$(nproc)"
echo "wrk_params=-t$threads -c$connections -d$duration (warm-up -d$warmup)"
echo "rounds=$rounds"
MEASURE_PID="$panel_pid"
for entry in "${routes[@]}"; do
  label="${entry%%=*}"
  path="${entry#*=}"
  rates=()
  cpus=()
  for ((r = 0; r < rounds; r++)); do
    measure "$label" "$base$path"
    rates+=("$REPLY")
    cpus+=("$CPU_REPLY")
  done
  echo "${label}_rps=$(median "${rates[@]}")"
  echo "${label}_cpu_us_per_request=$(median "${cpus[@]}")"
done
