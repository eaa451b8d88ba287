#!/usr/bin/env bash
# The panel under many kept-alive connections at once: MIX_CONNECTIONS (1000) connections for
# MIX_DURATION (60s), each sending in turn GET /api/v1/status, the login page, the main admin's
# users page over 3 001 users, and a user's subscription page in a browser; prints the latency
# percentiles over all requests, the errors (socket errors and answers other than 2xx/3xx) and
# the panel's resident memory before the run, right after it and at rest five seconds later.
# Run by hand; nothing in the build or CI runs it.
#
#   bench/http_mix_bench.sh [path/to/tarvocore]
#
# Without an argument tarvocore is built in Release in $BENCH_BUILD_DIR (default build/bench).
# Settings from the environment: MIX_CONNECTIONS (1000), MIX_DURATION (60s), WRK_THREADS (4),
# MIX_TIMEOUT (10s): a request slower than this counts as a time-out error.
# Result lines (key=value) go to stdout, everything else to stderr. Nothing listens beyond
# 127.0.0.1 but the nodes' agents: on 127.0.185.1-3 port 7506 a plain HTTP server answers the
# agent probes 200, so the nodes stay online for the whole run.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
bench_name=http_mix_bench
threads="${WRK_THREADS:-4}"
connections="${MIX_CONNECTIONS:-1000}"
duration="${MIX_DURATION:-60s}"
timeout="${MIX_TIMEOUT:-10s}"
warmup=2s
password="mix-bench-$$"

. "$top/bench/http_bench_lib.sh"
ensure_tools
panel_binary "${1:-}"
# A descriptor for every connection, on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=""
panel_pid=""
nginx_pid=""
agent_pids=()

cleanup() {
  set +e
  for pid in "${agent_pids[@]}"; do stop_pid "$pid"; done
  stop_pid "$panel_pid"
  [ -z "$work" ] || rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvo-mix-bench.XXXXXX")"
chmod 0700 "$work"
beside_pages "$bin" "$work/program"
bin="$REPLY"
start_agents "$work/agent"

root="$work/panel"
start_panel "$root" "$password" 127.0.0.1

mix_cluster "$root" "$password"
echo "users=$users"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
echo "cores=$(nproc)"
echo "wrk_params=-t$threads -c$connections -d$duration --timeout $timeout"
echo "panel_rss_before_kib=$(rss_kib "$panel_pid")"
lua=(-s "$top/bench/http_mix_bench.lua")
script_args=(/api/v1/status /login / "$sub_path" "$cookie")
wrk -t"$threads" -c"$connections" -d"$warmup" --timeout "$timeout" "${lua[@]}" \
  "$base/api/v1/status" -- "${script_args[@]}" >/dev/null
out="$(wrk -t"$threads" -c"$connections" -d"$duration" --timeout "$timeout" --latency "${lua[@]}" \
  "$base/api/v1/status" -- "${script_args[@]}")"
sed "s/^/[mix] /" <<<"$out" >&2
echo "panel_rss_after_kib=$(rss_kib "$panel_pid")"
# And at rest, five seconds later: its connections closed, the database's idle ones too.
sleep 5
echo "panel_rss_rest_kib=$(rss_kib "$panel_pid")"
echo "requests=$(awk '/requests in/ { print $1 }' <<<"$out")"
echo "rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
for p in 50 90 99; do
  echo "p$p=$(awk -v p="$p%" '$1 == p { print $2 }' <<<"$out")"
done
socket_errors="$(awk '/Socket errors:/ { s = 0; for (i = 3; i <= NF; i += 2) s += $(i + 1); print s }' \
  <<<"$out")"
echo "socket_errors=${socket_errors:-0}"
echo "non2xx=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' <<<"$out" | grep . || echo 0)"
