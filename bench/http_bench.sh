#!/usr/bin/env bash
# HTTP throughput of the panel's GET /api/v1/status and GET /login (a page render with a new
# session) against nginx serving static files of the same bodies, side by side on loopback,
# alternating, all driven by wrk with the same threads, connections and duration; the panel's
# resident memory idle, after the rounds and (optionally) after a million requests. Run by
# hand; nothing in the build or CI runs it.
#
#   bench/http_bench.sh [path/to/tarvocore]
#
# Without an argument tarvocore is built in Release in $BENCH_BUILD_DIR (default build/bench).
# Settings from the environment:
#   WRK_THREADS (4), WRK_CONNECTIONS (64), WRK_DURATION (10s), WRK_WARMUP (2s)
#   NGINX_WORKERS (auto): nginx's worker_processes
#   BENCH_ROUNDS (3): rounds; each measures the panel's status and login page and nginx's static
#     copies of both, alternating; the medians and their ratios are printed
#   BENCH_MILLION: when set, one million more requests (status and login page in turn), then
#     the panel's memory again
# Result lines (key=value) go to stdout, everything else to stderr; beside the rates, the CPU
# time (user and system) each server spent per request, in microseconds (nginx: master and
# workers).
# All state lives in temporary folders that are removed on exit; nothing listens beyond
# 127.0.0.1. When run as root, nginx runs as the user nobody.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
bench_name=http_bench
threads="${WRK_THREADS:-4}"
connections="${WRK_CONNECTIONS:-64}"
duration="${WRK_DURATION:-10s}"
warmup="${WRK_WARMUP:-2s}"
rounds="${BENCH_ROUNDS:-3}"
nginx_worker="${NGINX_WORKERS:-auto}"

. "$top/bench/http_bench_lib.sh"
ensure_tools
panel_binary "${1:-}"

ngx_dir=""
bench_cleanup_more() { [ -z "$ngx_dir" ] || rm -rf -- "$ngx_dir"; }

bench_work bench

# The panel, on a fresh system root: no certificate there, so plain HTTP.
mkdir -m 0700 "$work/panel" "$work/panel/root"
free_port
panel_port="$REPLY"
panel_url="http://127.0.0.1:$panel_port/api/v1/status"
(
  cd "$work"
  exec env TARVO_ROOT="$work/panel" PANEL_PORT="$panel_port" PANEL_BIND_ADDRESS=127.0.0.1 \
    "$bin" >"$work/panel.log" 2>&1
) &
panel_pid=$!
wait_ready "$panel_url" "$panel_pid" "$work/panel.log"
status_body="$(curl -fsS --max-time 5 "$panel_url")"
say "panel on 127.0.0.1:$panel_port answers ${#status_body} bytes: $status_body"

echo "cores=$(nproc)"
echo "wrk_params=-t$threads -c$connections -d$duration (warm-up -d$warmup)"
echo "rounds=$rounds"
login_url="http://127.0.0.1:$panel_port/login"
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
echo "panel_idle_rss_kib=$(rss_kib "$panel_pid")"

# nginx, from its own prefix; as root it drops to nobody, so that user must own the prefix. It
# serves the status body and the login page's body as static files.
ngx_dir="$(mktemp -d "${TMPDIR:-/tmp}/tarvo-bench-nginx.XXXXXX")"
mkdir -p "$ngx_dir/html" "$ngx_dir/tmp"
printf '%s' "$status_body" >"$ngx_dir/html/status.json"
curl -fsS --max-time 5 -o "$ngx_dir/html/login.html" "$login_url"
free_port
nginx_port="$REPLY"
nginx_status_url="http://127.0.0.1:$nginx_port/status.json"
nginx_login_url="http://127.0.0.1:$nginx_port/login.html"
start_nginx "$ngx_dir" "$nginx_port" "$nginx_worker"
wait_ready "$nginx_status_url" "$nginx_pid" "$ngx_dir/nginx.log"
say "nginx worker_processes=$nginx_worker on 127.0.0.1:$nginx_port"
echo "nginx_workers=$nginx_worker"

# The four series, alternating round by round so that a busy moment of the machine hits all.
# With each, the CPU time per request of the server that answered (nginx: its workers).
panel_status=() nginx_status=() panel_login=() nginx_login=()
panel_status_cpu=() nginx_status_cpu=() panel_login_cpu=() nginx_login_cpu=()
for ((round = 1; round <= rounds; round++)); do
  MEASURE_PID="$panel_pid" measure "panel_status_r$round" "$panel_url"
  panel_status+=("$REPLY") panel_status_cpu+=("$CPU_REPLY")
  MEASURE_PID="$nginx_pid" measure "nginx_status_r$round" "$nginx_status_url"
  nginx_status+=("$REPLY") nginx_status_cpu+=("$CPU_REPLY")
  MEASURE_PID="$panel_pid" measure "panel_login_r$round" "$login_url"
  panel_login+=("$REPLY") panel_login_cpu+=("$CPU_REPLY")
  MEASURE_PID="$nginx_pid" measure "nginx_login_r$round" "$nginx_login_url"
  nginx_login+=("$REPLY") nginx_login_cpu+=("$CPU_REPLY")
  echo "round$round=status ${panel_status[-1]}/${nginx_status[-1]} login ${panel_login[-1]}/${nginx_login[-1]}"
done
ps_med="$(median "${panel_status[@]}")"
ns_med="$(median "${nginx_status[@]}")"
pl_med="$(median "${panel_login[@]}")"
nl_med="$(median "${nginx_login[@]}")"
echo "panel_status_rps=$ps_med"
echo "nginx_static_rps=$ns_med"
echo "ratio=$(ratio "$ps_med" "$ns_med")"
echo "panel_login_rps=$pl_med"
echo "nginx_login_rps=$nl_med"
echo "login_ratio=$(ratio "$pl_med" "$nl_med")"
echo "panel_status_cpu_us_per_request=$(median "${panel_status_cpu[@]}")"
echo "nginx_status_cpu_us_per_request=$(median "${nginx_status_cpu[@]}")"
echo "panel_login_cpu_us_per_request=$(median "${panel_login_cpu[@]}")"
echo "nginx_login_cpu_us_per_request=$(median "${nginx_login_cpu[@]}")"
echo "panel_rss_after_rounds_kib=$(rss_kib "$panel_pid")"

# BENCH_MILLION=1: one million more requests, the status and the login page in turn (runs of
# about half a million each, repeated until the count is reached), then the memory again.
if [ -n "${BENCH_MILLION:-}" ]; then
  total=0
  turn=0
  while [ "$total" -lt 1000000 ]; do
    if ((turn % 2 == 0)); then url="$panel_url" rate="$ps_med"; else url="$login_url" rate="$pl_med"; fi
    secs="$(awk -v r="$rate" 'BEGIN { s = int(500000 / (r > 0 ? r : 1)) + 1; print s }')"
    out="$(wrk -t"$threads" -c"$connections" -d"${secs}s" "$url")"
    sed "s/^/[million] /" <<<"$out" >&2
    total=$((total + $(awk '/requests in/ { print $1 }' <<<"$out")))
    turn=$((turn + 1))
  done
  echo "million_requests=$total"
  echo "panel_rss_after_million_kib=$(rss_kib "$panel_pid")"
fi
