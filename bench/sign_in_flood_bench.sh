#!/usr/bin/env bash
# The panel under a failed-login flood: FLOOD_CLIENTS (200) clients from source addresses of
# their own (127.0.1.1 ...) post wrong passwords to /login one after another for FLOOD_DURATION
# (30) seconds, for the admin's name (FLOOD_NAMES=admin, the default) or a new name each time
# (FLOOD_NAMES=random). Meanwhile a browser that signed in as the admin before the flood signs
# in again every 0.25 s, and a signed-in browser reads FLOOD_PAGE (/) every 0.05 s: prints the
# sign-in times (median, max), the page's times (median, p99, max) and the flood's answers by
# kind. Run by hand; nothing in the build or CI runs it.
#
#   bench/sign_in_flood_bench.sh [path/to/tarvocore]
#
# Without an argument tarvocore is built in Release in $BENCH_BUILD_DIR (default build/bench).
# Result lines (key=value) go to stdout, everything else to stderr.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
bench_name=sign_in_flood_bench
clients="${FLOOD_CLIENTS:-200}"
duration="${FLOOD_DURATION:-30}"
names="${FLOOD_NAMES:-admin}"
page="${FLOOD_PAGE:-/}"
password="flood-bench-$$"
[ "$clients" -ge 1 ] && [ "$clients" -le 254 ] || {
  echo "FLOOD_CLIENTS must be 1 to 254" >&2
  exit 2
}

. "$top/bench/http_bench_lib.sh"
. "$top/scripts/packages.sh"
ensure_packages curl python3 >&2
panel_binary "${1:-}"

bench_work flood-bench
start_panel "$work/panel" "$password" 127.0.0.1

echo "cores=$(nproc)"
echo "flood_clients=$clients duration_s=$duration names=$names page=$page"
timeout "$((duration + 120))" python3 "$top/bench/sign_in_flood.py" "$port" "$password" \
  "$clients" "$duration" "$names" "$page"
kill -0 "$panel_pid" 2>/dev/null && echo "panel_alive=yes" || echo "panel_alive=no"
