#!/usr/bin/env bash
# The start of a big panel: STARTUP_USERS (200 000) users, half of them owned by 20 sub-admins,
# STARTUP_SESSIONS (100 000) of them with a session in the traffic state, every tenth with a
# device, 5 online nodes with their totals and a month of the sub-admins' daily usage. Each
# program given starts in turn over a fresh copy of that panel; prints the time from its launch
# to its port answering (GET /api/v1/status) and its resident memory at rest STARTUP_REST
# (5) seconds later, per round and as medians; on SQLite and on PostgreSQL.
# Run by hand; nothing in the build or CI runs it.
#
#   bench/startup_bench.sh [path/to/tarvocore ...]
#
# Several programs (say the one of an older commit and this one) run in turn, round by round
# (A B A B ...), so that the machine's drift touches both alike. Without an argument tarvocore is
# built in Release in $BENCH_BUILD_DIR (default build/bench).
# Settings from the environment:
#   STARTUP_USERS (200000), STARTUP_SESSIONS (100000), STARTUP_ROUNDS (3), STARTUP_REST (5)
#   BENCH_ENGINES ("sqlite postgres")
#   BENCH_PG (TARVO_BENCH_PG, else "host=127.0.0.1 port=5432 user=postgres"): the PostgreSQL
#     server where throw-away databases are made for the run (and dropped after it)
# Result lines (key=value) go to stdout, everything else to stderr. Nothing listens beyond
# 127.0.0.1 but the nodes' agents: on 127.0.185.1-5 port 7506 a plain HTTP server answers the
# agent probes 200, so the nodes stay online.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
bench_name=startup_bench
users="${STARTUP_USERS:-200000}"
sessions="${STARTUP_SESSIONS:-100000}"
rounds="${STARTUP_ROUNDS:-3}"
rest="${STARTUP_REST:-5}"
engines="${BENCH_ENGINES:-sqlite postgres}"
pg="${BENCH_PG:-${TARVO_BENCH_PG:-host=127.0.0.1 port=5432 user=postgres}}"
# The server, without the database that the connection string may name.
pg="$(sed 's/\bdbname=[^ ]*//' <<<"$pg")"
password="startup-bench-$$"

. "$top/bench/http_bench_lib.sh"
. "$top/scripts/packages.sh"
ensure_packages curl sqlite3 postgresql-client python3 >&2
bins=()
if [ $# -eq 0 ]; then
  panel_binary ""
  bins=("$bin")
else
  for arg in "$@"; do
    panel_binary "$arg"
    bins+=("$bin")
  done
fi

pg_dbs=()

pg_value() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$pg"; }
pg_sql() { psql "$pg dbname=${2:-postgres}" -v ON_ERROR_STOP=1 -qAt -c "$1"; }
bench_cleanup_more() {
  local db
  for db in "${pg_dbs[@]}"; do pg_sql "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1; done
}

bench_work startup-bench
for i in "${!bins[@]}"; do
  echo "bin$i=${bins[$i]}"
  beside_pages "${bins[$i]}" "$work/program$i"
  bins[$i]="$REPLY"
done
mkdir -p "$work/agent"
for n in 1 2 3 4 5; do
  python3 -m http.server 7506 --bind "127.0.185.$n" --directory "$work/agent" >/dev/null 2>&1 &
  agent_pids+=($!)
done

# seed_sql ENGINE: the rows of the big panel, in one transaction.
seed_sql() {
  local engine="$1" now
  if [ "$engine" = postgres ]; then
    name() { echo "'user' || lpad(($1)::text, 6, '0')"; }
    series() { echo "generate_series(1, $1) AS n(i)"; }
    days_ago() { echo "CURRENT_DATE - ($1)"; }
    now="LOCALTIMESTAMP"
  else
    name() { echo "printf('user%06d', $1)"; }
    series() {
      echo "(WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $1)" \
        "SELECT i FROM s) AS n"
    }
    days_ago() { echo "date('now', 'localtime', '-' || ($1) || ' days')"; }
    now="strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')"
  fi
  cat <<SQL
BEGIN;
INSERT INTO node (id, name, ip_address, ssh_password, openvpn_port, protocol, status,
                  show_main_config, display_order, communication_method)
SELECT i, 'Node ' || i, '127.0.185.' || i, 'x', '1194', 'udp', 'online', TRUE, i, 'agent'
FROM $(series 5);
INSERT INTO sub_admin (username, password_hash, is_active, quota_exceeded, allocation_mode,
                       currency_unit, allow_openvpn, allow_l2tp, allow_cisco, allow_wg1,
                       allow_singbox, max_users_limit, total_data_used_bytes, created_at)
SELECT 'seller' || i, 'x', TRUE, FALSE, 'standard', 'TOMAN', TRUE, TRUE, TRUE, TRUE, TRUE,
       100000, 0, $now
FROM $(series 20);
INSERT INTO sub_admin_daily_usage (sub_admin_id, usage_date, download_bytes, upload_bytes)
SELECT 1 + (i - 1) % 20, $(days_ago "1 + (i - 1) / 20"), i * 1000, i * 100
FROM $(series 600);
INSERT INTO "user" (username, token_salt, enable_openvpn, enable_l2tp, enable_cisco, enable_wg1,
                    enable_singbox, allowed_nodes, download_bytes, upload_bytes, total_used_bytes,
                    last_session_download, last_session_upload, data_limit, data_limit_unit,
                    max_clients, activation_type, sub_admin_id, notes, last_updated)
SELECT $(name i), 'salt' || (i % 1000), TRUE, i % 5 = 0, FALSE, FALSE, FALSE, '1,2,3,4,5',
       i * 1000, i * 500, i * 1500, 0, 0, CASE WHEN i % 3 = 0 THEN 10 END, 'GB', 2,
       'fixed_date', CASE WHEN i % 2 = 1 THEN 1 + (i / 2) % 20 END,
       CASE WHEN i % 10 = 0 THEN 'customer ' || i END, $now
FROM $(series "$users");
INSERT INTO user_hwid (user_id, hwid, first_seen, last_seen)
SELECT i * 10, 'device-' || i, $now, $now FROM $(series "$((users / 10))");
COMMIT;
SQL
  unset -f name series days_ago
}

# The traffic state of the sessions and the nodes' totals, as the tick leaves them.
write_states() {
  python3 - "$1" "$users" "$sessions" <<'PY'
import json, sys, time
folder, users, sessions = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
now = time.time()
step = max(1, users // max(1, sessions))
state = {}
for n in range(sessions):
    i = 1 + n * step
    name = "user%06d" % i
    server = "main" if n % 5 == 0 else str(1 + n % 5)
    key = "%s|%s|openvpn|10.%d.%d.%d" % (name, server, 8 + n // 65536, n // 256 % 256, n % 256)
    state[name] = {key: {"rx": i * 7, "tx": i * 3, "last_seen": now, "server_id": server}}
with open(folder + "/traffic_state.json", "w") as f:
    json.dump(state, f)
with open(folder + "/node_traffic.json", "w") as f:
    json.dump({"node_%d" % n: {"total_rx": n * 10**12, "total_tx": n * 10**11}
               for n in range(1, 6)}, f)
PY
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# launch ROOT: the panel (bin) under ROOT on a free loopback port; sets panel_pid and base.
launch() {
  local panel_root="$1" env_extra=()
  [ "$engine" != postgres ] || env_extra=(PGPORT="$(pg_value port)")
  free_port
  base="http://127.0.0.1:$REPLY"
  (
    cd "$panel_root"
    exec env TARVO_ROOT="$panel_root" PANEL_PORT="$REPLY" PANEL_BIND_ADDRESS=127.0.0.1 \
      ADMIN_USERNAME=admin ADMIN_PASSWORD="$password" "${env_extra[@]}" "$bin" \
      >"$panel_root/panel.log" 2>&1
  ) &
  panel_pid=$!
}

# start_timed ROOT: launches the panel and sets REPLY to the milliseconds until it answers.
start_timed() {
  local t0 i
  t0="$(date +%s%N)"
  launch "$1"
  for ((i = 0; i < 6000; i++)); do
    if ! kill -0 "$panel_pid" 2>/dev/null; then
      tail -n 30 "$1/panel.log" >&2 || true
      die "the panel exited before answering"
    fi
    curl -fsS -o /dev/null --max-time 1 "$base/api/v1/status" 2>/dev/null && break
    sleep 0.01
  done
  ((i < 6000)) || die "no answer from the panel within a minute"
  REPLY="$((($(date +%s%N) - t0) / 1000000))"
}

# set_pg_database ROOT NAME: the settings of ROOT name the database NAME.
set_pg_database() {
  python3 - "$1/root/settings.json" "$2" "$(pg_value user)" <<'PY'
import json, sys
path, name, user = sys.argv[1:]
try:
    with open(path) as f:
        settings = json.load(f)
except FileNotFoundError:
    settings = {}
settings.update({"db_engine": "postgres", "db_user": user, "db_name": name, "db_pass": ""})
with open(path, "w") as f:
    json.dump(settings, f)
PY
}

echo "cores=$(nproc)"
echo "users=$users"
echo "sessions=$sessions"
echo "rounds=$rounds"

for engine in $engines; do
  # The panel once, as its first start leaves it; then the rows and the states.
  seed="$work/$engine-seed"
  mkdir -m 0700 -p "$seed/root" "$seed/etc/openvpn/server"
  printf 'port 1194\nproto udp\nlocal 0.0.0.0\n' >"$seed/etc/openvpn/server/server.conf"
  printf 'client\ndev tun\nremote vpn.example.com 1194\n' \
    >"$seed/etc/openvpn/server/client-common.txt"
  seed_db="tarvo_startup_bench_$$"
  if [ "$engine" = postgres ]; then
    pg_dbs+=("$seed_db")
    pg_sql "CREATE DATABASE $seed_db" >/dev/null
    set_pg_database "$seed" "$seed_db"
  fi
  bin="${bins[0]}"
  launch "$seed"
  wait_ready "$base/api/v1/status" "$panel_pid" "$seed/panel.log"
  stop_pid "$panel_pid"
  panel_pid=""
  t0="$(date +%s%N)"
  if [ "$engine" = postgres ]; then
    seed_sql postgres | psql "$pg dbname=$seed_db" -v ON_ERROR_STOP=1 -q >&2
    pg_sql "VACUUM ANALYZE" "$seed_db"
    count="$(pg_sql 'SELECT COUNT(*) FROM "user"' "$seed_db")"
  else
    seed_sql sqlite | sqlite3 -bail "$seed/root/instance/users.db"
    count="$(sqlite3 "$seed/root/instance/users.db" 'SELECT COUNT(*) FROM "user"')"
  fi
  write_states "$seed/root/instance"
  say "$engine: $count users seeded in $((($(date +%s%N) - t0) / 1000000)) ms"
  [ "$count" -ge "$users" ] || die "$engine: only $count users seeded"

  declare -A start_ms=() rest_kib=()
  for ((round = 1; round <= rounds; round++)); do
    for i in "${!bins[@]}"; do
      bin="${bins[$i]}"
      run="$work/$engine-run"
      rm -rf -- "$run"
      cp -a "$seed" "$run"
      rm -f "$run/panel.log"
      if [ "$engine" = postgres ]; then
        run_db="${seed_db}_run"
        pg_dbs+=("$run_db")
        pg_sql "DROP DATABASE IF EXISTS $run_db" >/dev/null
        pg_sql "CREATE DATABASE $run_db TEMPLATE $seed_db" >/dev/null
        set_pg_database "$run" "$run_db"
      fi
      start_timed "$run"
      ms="$REPLY"
      sleep "$rest"
      kib="$(rss_kib "$panel_pid")"
      stop_pid "$panel_pid"
      panel_pid=""
      echo "${engine}_bin${i}_r${round}=start_ms:$ms rest_rss_kib:$kib"
      start_ms[$i]+="$ms "
      rest_kib[$i]+="$kib "
    done
  done
  for i in "${!bins[@]}"; do
    # shellcheck disable=SC2086
    echo "${engine}_bin${i}_start_ms=$(median ${start_ms[$i]})"
    # shellcheck disable=SC2086
    echo "${engine}_bin${i}_rest_rss_kib=$(median ${rest_kib[$i]})"
  done
  unset start_ms rest_kib
  [ "$engine" != postgres ] || pg_sql "DROP DATABASE IF EXISTS ${seed_db}_run" >/dev/null
done
echo "goal=start_ms <= 5000, rest_rss_kib <= 256000"
