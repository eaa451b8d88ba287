#!/usr/bin/env bash
# Throughput of client-app fetches of a subscription address (GET /sub/<token>/<username> with
# a client's User-Agent: 4 sing-box inbounds on the main server and 3 nodes, 16 links) against
# nginx serving the same body as a static file, side by side on loopback, alternating, all
# driven by wrk with the same threads, connections and duration; on SQLite and on PostgreSQL.
# Run by hand; nothing in the build or CI runs it.
#
#   bench/sub_bench.sh [path/to/tarvocore]
#
# Without an argument tarvocore is built in Release in $BENCH_BUILD_DIR (default build/bench).
# Settings from the environment:
#   WRK_THREADS (4), WRK_CONNECTIONS (64), WRK_DURATION (10s), WRK_WARMUP (2s), BENCH_ROUNDS (3)
#   NGINX_WORKERS (auto)
#   BENCH_ENGINES ("sqlite postgres")
#   BENCH_PG ("host=127.0.0.1 port=5432 user=postgres"): the PostgreSQL server where a throw-away
#     database is made for the run (and dropped after it)
#   BENCH_PERF: when set, a folder where `perf record -g` of the panel during each engine's first
#     round is kept (<engine>.perf.data)
# Result lines (key=value) go to stdout, everything else to stderr. Nothing listens beyond
# 127.0.0.1 but the nodes' agents: on 127.0.185.1-3 port 7506 a plain HTTP server answers the
# agent probes 200, so the nodes stay online (and their links in the reply) for the whole run.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
bench_name=sub_bench
threads="${WRK_THREADS:-4}"
connections="${WRK_CONNECTIONS:-64}"
duration="${WRK_DURATION:-10s}"
warmup="${WRK_WARMUP:-2s}"
rounds="${BENCH_ROUNDS:-3}"
nginx_worker="${NGINX_WORKERS:-auto}"
engines="${BENCH_ENGINES:-sqlite postgres}"
pg="${BENCH_PG:-host=127.0.0.1 port=5432 user=postgres}"
agent="v2rayN/6.42"
username=benchuser
salt=bench

. "$top/bench/http_bench_lib.sh"
ensure_tools
panel_binary "${1:-}"

pg_db=""

pg_value() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$pg"; }
pg_sql() { psql "$pg dbname=${2:-postgres}" -v ON_ERROR_STOP=1 -qAt -c "$1"; }
bench_cleanup_more() { [ -z "$pg_db" ] || pg_sql "DROP DATABASE IF EXISTS $pg_db" >/dev/null 2>&1; }

bench_work sub-bench 0711
echo "cores=$(nproc)"
echo "wrk_params=-t$threads -c$connections -d$duration (warm-up -d$warmup) -H 'User-Agent: $agent'"
echo "rounds=$rounds"

start_agents "$work/agent"

for engine in $engines; do
  root="$work/$engine"
  mkdir -m 0700 -p "$root/root"
  # An installed server's OpenVPN files, which every fetch reads for the panel's domain.
  mkdir -p "$root/etc/openvpn/server"
  printf 'port 1194\nproto udp\nlocal 0.0.0.0\n' >"$root/etc/openvpn/server/server.conf"
  printf 'client\ndev tun\nremote vpn.example.com 1194\n' >"$root/etc/openvpn/server/client-common.txt"
  env_extra=()
  if [ "$engine" = postgres ]; then
    pg_db="tarvo_sub_bench_$$"
    pg_sql "CREATE DATABASE $pg_db" >/dev/null
    printf '{"db_engine": "postgres", "db_user": "%s", "db_name": "%s", "db_pass": ""}' \
      "$(pg_value user)" "$pg_db" >"$root/root/settings.json"
    env_extra=(PGPORT="$(pg_value port)")
  fi
  free_port
  panel_port="$REPLY"
  (
    cd "$root"
    exec env TARVO_ROOT="$root" PANEL_PORT="$panel_port" PANEL_BIND_ADDRESS=127.0.0.1 \
      "${env_extra[@]}" "$bin" >"$root/panel.log" 2>&1
  ) &
  panel_pid=$!
  wait_ready "http://127.0.0.1:$panel_port/api/v1/status" "$panel_pid" "$root/panel.log"
  if [ "$engine" = postgres ]; then
    psql "$pg dbname=$pg_db" -v ON_ERROR_STOP=1 -q -f "$top/bench/sub_bench_seed.sql" >&2
  else
    # The panel may be writing at start-up: wait for its lock rather than fail.
    sqlite3 -bail -cmd ".timeout 10000" "$root/root/instance/users.db" <"$top/bench/sub_bench_seed.sql"
  fi
  secret="$(cat "$root/root/.secret_key")"
  token="$(printf '%s' "$username$salt$secret" | sha256sum | cut -c1-6)"
  sub_url="http://127.0.0.1:$panel_port/sub/$token/$username"

  ngx_dir="$root/nginx"
  mkdir -p "$ngx_dir/html" "$ngx_dir/tmp"
  curl -fsS --max-time 5 -A "$agent" -o "$ngx_dir/html/sub.txt" "$sub_url"
  links="$(base64 -d "$ngx_dir/html/sub.txt" | grep -c '://' || true)"
  say "$engine: $sub_url answers $(wc -c <"$ngx_dir/html/sub.txt") bytes, $links links"
  echo "${engine}_links=$links"
  free_port
  nginx_port="$REPLY"
  start_nginx "$ngx_dir" "$nginx_port" "$nginx_worker"
  nginx_url="http://127.0.0.1:$nginx_port/sub.txt"
  wait_ready "$nginx_url" "$nginx_pid" "$ngx_dir/nginx.log"

  panel_runs=() nginx_runs=()
  for ((round = 1; round <= rounds; round++)); do
    perf_pid=""
    if [ -n "${BENCH_PERF:-}" ] && [ "$round" = 1 ]; then
      mkdir -p "$BENCH_PERF"
      perf record -g -o "$BENCH_PERF/$engine.perf.data" -p "$panel_pid" >/dev/null 2>&1 &
      perf_pid=$!
    fi
    measure "${engine}_panel_r$round" "$sub_url" -H "User-Agent: $agent" && panel_runs+=("$REPLY")
    [ -z "$perf_pid" ] || { kill -INT "$perf_pid"; wait "$perf_pid" || true; }
    measure "${engine}_nginx_r$round" "$nginx_url" -H "User-Agent: $agent" && nginx_runs+=("$REPLY")
    echo "${engine}_round$round=${panel_runs[-1]}/${nginx_runs[-1]}"
  done
  p_med="$(median "${panel_runs[@]}")"
  n_med="$(median "${nginx_runs[@]}")"
  echo "${engine}_panel_sub_rps=$p_med"
  echo "${engine}_nginx_rps=$n_med"
  echo "${engine}_ratio=$(ratio "$p_med" "$n_med")"
  links_after="$(curl -fsS --max-time 5 -A "$agent" "$sub_url" | base64 -d | grep -c '://' || true)"
  echo "${engine}_links_after=$links_after"

  stop_pid "$nginx_pid"
  nginx_pid=""
  stop_pid "$panel_pid"
  panel_pid=""
  if [ -n "$pg_db" ]; then
    pg_sql "DROP DATABASE IF EXISTS $pg_db" >/dev/null
    pg_db=""
  fi
done
