#!/usr/bin/env bash
# Where the requests of http_mix_bench.sh spend their instructions: the panel with the same
# cluster and 3 001 users runs under valgrind's callgrind, instrumented only while MIX_ROUNDS
# (100) rounds of the mix's four requests (the status, the login page, the main admin's users page,
# a user's subscription page in a browser) go over one kept-alive connection. Instruction counts
# do not depend on how busy the machine is, so two builds compare on a loaded machine too.
# Run by hand; nothing in the build or CI runs it.
#
#   bench/http_mix_callgrind.sh [path/to/tarvocore]
#
# Without an argument tarvocore is built in Release in $BENCH_BUILD_DIR (default build/bench).
# The profile goes to MIX_CALLGRIND_OUT (default callgrind.mix.out in the current folder), for
# callgrind_annotate; the functions that cost the most (MIX_TOP, 30) go to stderr. Result lines
# (key=value) go to stdout: requests, instructions (of the panel while instrumented) and
# instructions_per_request.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
bench_name=http_mix_callgrind
rounds="${MIX_ROUNDS:-100}"
out="$(realpath -m "${MIX_CALLGRIND_OUT:-callgrind.mix.out}")"
password="mix-bench-$$"

. "$top/bench/http_bench_lib.sh"
. "$top/scripts/packages.sh"
ensure_packages valgrind curl sqlite3 >&2
panel_binary "${1:-}"

work=""
panel_pid=""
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

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvo-mix-callgrind.XXXXXX")"
chmod 0700 "$work"
beside_pages "$bin" "$work/program"
bin="$REPLY"
start_agents "$work/agent"

root="$work/panel"
rm -f -- "$out"
panel_wrap=(valgrind --tool=callgrind --instr-atstart=no "--callgrind-out-file=$out")
start_panel "$root" "$password" 127.0.0.1
mix_cluster "$root" "$password"

# mix N: N rounds in one curl, its requests in turn over one connection; prints the number of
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
  curl "${requests[@]}" |
    awk '$1 < 200 || $1 >= 400 { bad++ } END { print NR - bad, bad + 0 }'
}
# A few rounds uninstrumented first, so that what is done once (caches filled) is not counted.
read -r _ bad <<<"$(mix 3)"
[ "$bad" = 0 ] || die "$bad requests of the warm-up failed"
callgrind_control -i on "$panel_pid" >/dev/null
read -r good bad <<<"$(mix "$rounds")"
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
[ -s "$out" ] || die "callgrind wrote no profile to $out"

total="$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')"
callgrind_annotate --threshold=99 "$out" 2>/dev/null |
  awk -v n="$((${MIX_TOP:-30} + 2))" '/file:function/ { on = 1 } on && shown++ < n' >&2
say "profile in $out"
echo "requests=$good"
echo "instructions=$total"
echo "instructions_per_request=$(awk -v t="$total" -v n="$good" 'BEGIN { printf "%.0f\n", t / n }')"
