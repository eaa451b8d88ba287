#!/usr/bin/env bash
# The panel under slow clients: SLOW_HEADS (5000) connections that send a request head a byte
# at a time and SLOW_BODIES (4000) that send a whole head and then a body a byte at a time (one
# byte every SLOW_PACE seconds, 10), from SLOW_ADDRESSES (40) loopback addresses, each one the
# panel closes opened again, for SLOW_DURATION (60) seconds. Meanwhile an honest client on
# 127.0.0.1 asks for /login twice a second: prints its slowest answer, the probes that failed,
# and the panel's resident memory before, at its highest during, and after the run. Run by
# hand; nothing in the build or CI runs it.
#
#   bench/slow_clients_bench.sh [path/to/tarvocore]
#
# Without an argument tarvocore is built in Release in $BENCH_BUILD_DIR (default build/bench).
# Result lines (key=value) go to stdout, everything else to stderr.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
bench_name=slow_clients_bench
heads="${SLOW_HEADS:-5000}"
bodies="${SLOW_BODIES:-4000}"
addresses="${SLOW_ADDRESSES:-40}"
duration="${SLOW_DURATION:-60}"
pace="${SLOW_PACE:-10}"
password="slow-bench-$$"

. "$top/bench/http_bench_lib.sh"
. "$top/scripts/packages.sh"
ensure_packages curl python3 >&2
panel_binary "${1:-}"
# A descriptor for every connection, on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

flood_pid=""
bench_cleanup_more() { [ -z "$flood_pid" ] || kill "$flood_pid" 2>/dev/null; }

bench_work slow-bench
root="$work/panel"
start_panel "$root" "$password" 127.0.0.1

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
echo "cores=$(nproc)"
echo "slow_heads=$heads slow_bodies=$bodies addresses=$addresses duration_s=$duration pace_s=$pace"
echo "panel_rss_before_kib=$(rss_kib "$panel_pid")"

python3 "$top/bench/slow_clients.py" "$port" "$heads" "$bodies" "$addresses" "$duration" \
  "$pace" >"$work/flood.out" &
flood_pid=$!
sleep 5 # the flood's connections are open before the probes begin

slowest=0 failed=0 probes=0 peak=0
end=$((SECONDS + duration - 8))
while [ "$SECONDS" -lt "$end" ]; do
  took="$(curl -sS -o /dev/null --max-time 10 -w '%{http_code} %{time_total}' "$base/login" \
    2>/dev/null || true)"
  probes=$((probes + 1))
  if [ "${took%% *}" != 200 ]; then
    failed=$((failed + 1))
  else
    slowest="$(awk -v a="$slowest" -v b="${took#* }" 'BEGIN { print (b > a ? b : a) }')"
  fi
  rss="$(rss_kib "$panel_pid")"
  [ "$rss" -le "$peak" ] || peak="$rss"
  sleep 0.5
done
wait "$flood_pid" || true
flood_pid=""
cat "$work/flood.out"
echo "probes=$probes probes_failed=$failed slowest_login_s=$slowest"
echo "panel_rss_peak_kib=$peak"
sleep 2
echo "panel_rss_after_kib=$(rss_kib "$panel_pid")"
kill -0 "$panel_pid" 2>/dev/null && echo "panel_alive=yes" || echo "panel_alive=no"
