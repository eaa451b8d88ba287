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
# Result lines (key=value) go to stdout, everything else to stderr.
# All state lives in temporary folders that are removed on exit; nothing listens beyond
# 127.0.0.1. When run as root, nginx runs as the user nobody.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
threads="${WRK_THREADS:-4}"
connections="${WRK_CONNECTIONS:-64}"
duration="${WRK_DURATION:-10s}"
warmup="${WRK_WARMUP:-2s}"
rounds="${BENCH_ROUNDS:-3}"
nginx_worker="${NGINX_WORKERS:-auto}"

say() { echo "http_bench: $*" >&2; }
die() {
  say "$*"
  exit 1
}

. "$top/scripts/packages.sh"
# Debian 13 folds nginx-light into nginx; either serves a static file.
nginx_bin="$(command -v nginx || true)"
[ -n "$nginx_bin" ] || [ ! -x /usr/sbin/nginx ] || nginx_bin=/usr/sbin/nginx
if [ -z "$nginx_bin" ]; then
  if apt-cache show nginx-light >/dev/null 2>&1; then
    ensure_packages nginx-light >&2
  else
    ensure_packages nginx >&2
  fi
  nginx_bin=/usr/sbin/nginx
fi
ensure_packages wrk curl >&2

if [ $# -ge 1 ]; then
  bin="$(realpath "$1")"
else
  ensure_packages "${TARVO_BUILD_PACKAGES[@]}" libbenchmark-dev >&2
  build="${BENCH_BUILD_DIR:-$top/build/bench}"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_SANITIZE=OFF \
    -DTARVO_BENCH=ON -DTARVO_TESTS=OFF >&2
  ninja -C "$build" tarvocore >&2
  bin="$build/src/app/tarvocore"
fi
[ -x "$bin" ] || die "no executable at $bin"

work=""
ngx_dir=""
panel_pid=""
nginx_pid=""

# stop_pid PID: TERM, up to 10 s to exit, then KILL.
stop_pid() {
  local pid="$1" i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  set +e
  stop_pid "$nginx_pid"
  stop_pid "$panel_pid"
  [ -z "$work" ] || rm -rf -- "$work"
  [ -z "$ngx_dir" ] || rm -rf -- "$ngx_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvo-bench.XXXXXX")"
chmod 0700 "$work"

# free_port: sets REPLY to a loopback port nobody listens on, other than those handed out.
taken=" "
free_port() {
  local p i
  for ((i = 0; i < 500; i++)); do
    p=$((20000 + RANDOM % 40000))
    [[ "$taken" != *" $p "* ]] || continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      taken+="$p "
      REPLY="$p"
      return 0
    fi
  done
  die "no free loopback port found"
}

# wait_ready URL PID LOG: waits up to 30 s for URL to answer 2xx while PID lives.
wait_ready() {
  local url="$1" pid="$2" log="$3" i
  for ((i = 0; i < 300; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -n 30 "$log" >&2 || true
      die "server for $url exited before answering"
    fi
    curl -fsS -o /dev/null --max-time 1 "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  tail -n 30 "$log" >&2 || true
  die "no answer from $url within 30 s"
}

# measure LABEL URL: warm-up run, then the measured run; sets REPLY to its requests/s.
measure() {
  local label="$1" url="$2" out rps bad
  wrk -t"$threads" -c"$connections" -d"$warmup" "$url" >/dev/null
  out="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url")"
  sed "s/^/[$label] /" <<<"$out" >&2
  rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  [ -n "$rps" ] || die "wrk printed no Requests/sec for $url"
  bad="$(awk '/Non-2xx or 3xx responses:/ { print $NF }' <<<"$out")"
  if [ -n "$bad" ] && [ "$bad" != 0 ]; then
    say "$label: $bad responses were not 2xx/3xx; its figure counts them"
    echo "${label}_non2xx=$bad"
  fi
  REPLY="$rps"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", (b > 0 ? a / b : 0) }'; }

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
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R "$(id -u nobody):$(id -g nobody)" "$ngx_dir"
  chmod 0700 "$ngx_dir"
  run_as=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
  "${run_as[@]}" test -w "$ngx_dir" || die "user nobody cannot reach $ngx_dir; set TMPDIR"
fi
free_port
nginx_port="$REPLY"
nginx_status_url="http://127.0.0.1:$nginx_port/status.json"
nginx_login_url="http://127.0.0.1:$nginx_port/login.html"
sed -e "s|@WORKERS@|$nginx_worker|" -e "s|@DIR@|$ngx_dir|g" -e "s|@PORT@|$nginx_port|" \
  "$top/bench/http_bench_nginx.conf.in" >"$ngx_dir/nginx.conf"
"${run_as[@]}" "$nginx_bin" -p "$ngx_dir" -e "$ngx_dir/error.log" -c "$ngx_dir/nginx.conf" \
  >"$ngx_dir/nginx.log" 2>&1 &
nginx_pid=$!
wait_ready "$nginx_status_url" "$nginx_pid" "$ngx_dir/nginx.log"
say "nginx worker_processes=$nginx_worker on 127.0.0.1:$nginx_port"
echo "nginx_workers=$nginx_worker"

# median V...: the middle value (the mean of the two middle ones for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The four series, alternating round by round so that a busy moment of the machine hits all.
panel_status=() nginx_status=() panel_login=() nginx_login=()
for ((round = 1; round <= rounds; round++)); do
  measure "panel_status_r$round" "$panel_url" && panel_status+=("$REPLY")
  measure "nginx_status_r$round" "$nginx_status_url" && nginx_status+=("$REPLY")
  measure "panel_login_r$round" "$login_url" && panel_login+=("$REPLY")
  measure "nginx_login_r$round" "$nginx_login_url" && nginx_login+=("$REPLY")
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
