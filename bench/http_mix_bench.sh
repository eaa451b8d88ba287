#!/usr/bin/env bash
# The panel under many kept-alive connections at once: MIX_CONNECTIONS (1000) connections for
# MIX_DURATION (60s), each sending in turn GET /api/v1/status, the login page, the main admin's
# users page over 3 001 users, and a user's subscription page in a browser; prints the latency
# percentiles over all requests, the errors (socket errors and answers other than 2xx/3xx), the
# panel's CPU time per request and its resident memory before the run, right after it and at rest
# five seconds later.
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
#
# With MIX_CALLGRIND_OUT set to a file, the panel runs under valgrind's callgrind instead, which
# counts the instructions of MIX_ROUNDS (100) rounds of the four requests in turn over one
# kept-alive connection (and of nothing else: the panel is instrumented only meanwhile) and writes
# its profile to that file, for callgrind_annotate. Instruction counts do not depend on how busy
# the machine is, so two builds compare on a loaded machine too. The result lines are then
# requests, instructions and instructions_per_request; the functions that cost the most (MIX_TOP,
# 30) go to stderr.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
bench_name=http_mix_bench
threads="${WRK_THREADS:-4}"
connections="${MIX_CONNECTIONS:-1000}"
duration="${MIX_DURATION:-60s}"
timeout="${MIX_TIMEOUT:-10s}"
warmup=2s
username=benchuser
salt=bench
password="mix-bench-$$"

. "$top/bench/http_bench_lib.sh"
ensure_tools
panel_binary "${1:-}"
# A descriptor for every connection, on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
callgrind_out="${MIX_CALLGRIND_OUT:+$(realpath -m "$MIX_CALLGRIND_OUT")}"
if [ -n "$callgrind_out" ]; then
  ensure_packages valgrind >&2
  rm -f -- "$callgrind_out"
  panel_wrap=(valgrind --tool=callgrind --instr-atstart=no "--callgrind-out-file=$callgrind_out")
fi

bench_work mix-bench
beside_pages "$bin" "$work/program"
bin="$REPLY"
start_agents "$work/agent"

root="$work/panel"
start_panel "$root" "$password" 127.0.0.1

# The cluster of the subscription bench, and 3 000 more users: 3 001 on the users page.
{
  cat "$top/bench/sub_bench_seed.sql"
  cat <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO "user" (username, token_salt, enable_openvpn, enable_l2tp, enable_cisco, enable_wg1,
                    enable_singbox, allowed_nodes, download_bytes, upload_bytes, data_limit,
                    data_limit_unit, max_clients)
SELECT printf('mixuser%04d', i), 'mix', TRUE, FALSE, FALSE, FALSE, FALSE, '1,2,3', i * 1000,
       i * 500, 10, 'GB', 0
FROM n;
SQL
} | sqlite3 -bail -cmd ".timeout 10000" "$root/root/instance/users.db"
users="$(sqlite3 -cmd ".timeout 10000" "$root/root/instance/users.db" 'SELECT COUNT(*) FROM "user"')"
echo "users=$users"

# Signed in as the main admin: the login form's token, then the form.
jar="$work/cookies"
token="$(curl -fsS --max-time 10 -c "$jar" "$base/login" |
  sed -n 's/.*name="csrf_token" value="\([0-9a-f]*\)".*/\1/p' | head -n 1)"
[ -n "$token" ] || die "no CSRF token on the login page"
curl -fsS --max-time 10 -b "$jar" -c "$jar" -o /dev/null \
  --data-urlencode "csrf_token=$token" --data-urlencode "username=admin" \
  --data-urlencode "password=$password" "$base/login"
cookie="session=$(awk '$6 == "session" { print $7 }' "$jar" | tail -n 1)"
users_page="$(curl -fsS --max-time 60 -H "Cookie: $cookie" "$base/")"
grep -q mixuser3000 <<<"$users_page" || die "the users page does not list the seeded users"
secret="$(cat "$root/root/.secret_key")"
sub_token="$(printf '%s' "$username$salt$secret" | sha256sum | cut -c1-6)"
sub_path="/sub/$sub_token/$username"
curl -fsS --max-time 10 -A "Mozilla/5.0" -o /dev/null "$base$sub_path"
say "users page ${#users_page} bytes; subscription page at $sub_path"

# mix N: N rounds of the four requests in one curl, over one connection; prints the number of
# answers that were 2xx or 3xx and of those that were not.
browser="Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"
mix() {
  local requests=() i each=(-sS --max-time 600 -o /dev/null -w '%{http_code}\n')
  for ((i = 0; i < $1; i++)); do
    ((i == 0)) || requests+=(--next)
    requests+=("${each[@]}" "$base/api/v1/status" --next "${each[@]}" -A "$browser" "$base/login"
      --next "${each[@]}" -A "$browser" -H "Cookie: $cookie" "$base/"
      --next "${each[@]}" -A "$browser" "$base$sub_path")
  done
  curl "${requests[@]}" | awk '$1 < 200 || $1 >= 400 { bad++ } END { print NR - bad, bad + 0 }'
}

if [ -n "$callgrind_out" ]; then
  # A few rounds uninstrumented first, so that what is done once (caches filled) is not counted.
  read -r _ bad <<<"$(mix 3)"
  [ "$bad" = 0 ] || die "$bad requests of the warm-up failed"
  callgrind_control -i on "$panel_pid" >/dev/null
  read -r good bad <<<"$(mix "${MIX_ROUNDS:-100}")"
  callgrind_control -i off "$panel_pid" >/dev/null
  [ "$bad" = 0 ] || die "$bad requests failed"
  # The profile is written as the panel ends, which takes a while under valgrind.
  kill -TERM "$panel_pid"
  for ((i = 0; i < 1200; i++)); do
    kill -0 "$panel_pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$panel_pid" 2>/dev/null || true
  panel_pid=""
  [ -s "$callgrind_out" ] || die "callgrind wrote no profile to $callgrind_out"
  total="$(callgrind_annotate "$callgrind_out" | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')"
  callgrind_annotate --threshold=99 "$callgrind_out" |
    awk -v n="$((${MIX_TOP:-30} + 2))" '/file:function/ { on = 1 } on && shown++ < n' >&2
  say "profile in $callgrind_out"
  echo "requests=$good"
  echo "instructions=$total"
  echo "instructions_per_request=$(awk -v t="$total" -v n="$good" 'BEGIN { printf "%.0f\n", t / n }')"
  exit 0
fi

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
echo "cores=$(nproc)"
echo "wrk_params=-t$threads -c$connections -d$duration --timeout $timeout"
echo "panel_rss_before_kib=$(rss_kib "$panel_pid")"
lua=(-s "$top/bench/http_mix_bench.lua")
script_args=(/api/v1/status /login / "$sub_path" "$cookie")
wrk -t"$threads" -c"$connections" -d"$warmup" --timeout "$timeout" "${lua[@]}" \
  "$base/api/v1/status" -- "${script_args[@]}" >/dev/null
ticks_before="$(cpu_ticks "$panel_pid")"
out="$(wrk -t"$threads" -c"$connections" -d"$duration" --timeout "$timeout" --latency "${lua[@]}" \
  "$base/api/v1/status" -- "${script_args[@]}")"
ticks_after="$(cpu_ticks "$panel_pid")"
sed "s/^/[mix] /" <<<"$out" >&2
echo "panel_rss_after_kib=$(rss_kib "$panel_pid")"
# And at rest, five seconds later: its connections closed, the database's idle ones too.
sleep 5
echo "panel_rss_rest_kib=$(rss_kib "$panel_pid")"
echo "requests=$(awk '/requests in/ { print $1 }' <<<"$out")"
echo "rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
# The panel's CPU time (user and system) per request of the measured run, in microseconds: less
# moved than the rate by what else the machine runs.
awk -v t="$((ticks_after - ticks_before))" -v hz="$(getconf CLK_TCK)" \
  -v n="$(awk '/requests in/ { print $1 }' <<<"$out")" \
  'BEGIN { printf "panel_cpu_us_per_request=%.1f\n", (n > 0 ? t * 1e6 / hz / n : 0) }'
for p in 50 90 99; do
  echo "p$p=$(awk -v p="$p%" '$1 == p { print $2 }' <<<"$out")"
done
socket_errors="$(awk '/Socket errors:/ { s = 0; for (i = 3; i <= NF; i += 2) s += $(i + 1); print s }' \
  <<<"$out")"
echo "socket_errors=${socket_errors:-0}"
echo "non2xx=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' <<<"$out" | grep . || echo 0)"
