# Shared parts of the HTTP load scripts (http_bench.sh, sub_bench.sh, http_mix_bench.sh,
# slow_clients_bench.sh): the tools (nginx, wrk, curl), the panel binary and its start, loopback
# ports, start-up waits, wrk runs, medians, nginx from a prefix of its own and the seeded
# cluster's agents, the scratch folder and what is stopped at the exit. Sourced with `top`,
# `bench_name`, `threads`, `connections`, `duration` and `warmup` set.

say() { echo "$bench_name: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# ensure_tools: sets nginx_bin, installing nginx, wrk and curl where missing.
ensure_tools() {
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
}

# panel_binary [path]: sets bin to the given program, or builds tarvocore in Release.
panel_binary() {
  if [ $# -ge 1 ] && [ -n "$1" ]; then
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
}

# beside_pages BIN DIR: sets REPLY to BIN when its folder holds the templates it reads at start,
# else to a copy of it in DIR beside links to the pages of BENCH_PAGES, else of the Release build
# in build/bench when it has them (the npm assets included), else of the tree (a program kept
# apart from its build, say one of an older commit).
beside_pages() {
  local program="$1" dir="$2" pages="${BENCH_PAGES:-}"
  if [ -d "$(dirname "$program")/templates" ]; then
    REPLY="$program"
    return 0
  fi
  if [ -z "$pages" ]; then
    pages="$top"
    [ ! -d "$top/build/bench/src/app/templates" ] || pages="$top/build/bench/src/app"
  fi
  mkdir -p "$dir"
  cp "$program" "$dir/"
  ln -sfn "$pages/templates" "$dir/templates"
  ln -sfn "$pages/static" "$dir/static"
  cp "$top/config/install.json" "$dir/"
  REPLY="$dir/$(basename "$program")"
}

# What a script starts and the folder it works in: bench_cleanup stops the agents, nginx and the
# panel, runs the script's own `bench_cleanup_more` where it defines one, and removes the folder.
work=""
panel_pid=""
nginx_pid=""
agent_pids=()
bench_cleanup() {
  set +e
  local pid
  for pid in "${agent_pids[@]}"; do stop_pid "$pid"; done
  stop_pid "$nginx_pid"
  stop_pid "$panel_pid"
  if declare -F bench_cleanup_more >/dev/null; then bench_cleanup_more; fi
  [ -z "$work" ] || rm -rf -- "$work"
}

# bench_work NAME [MODE]: bench_cleanup at the exit (an interrupt too), and the scratch folder
# $TMPDIR/tarvo-NAME.XXXXXX with MODE (0700) as work.
bench_work() {
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  work="$(mktemp -d "${TMPDIR:-/tmp}/tarvo-$1.XXXXXX")"
  chmod "${2:-0700}" "$work"
}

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

# wait_ready URL PID LOG [SECONDS]: waits up to SECONDS (30) for URL to answer 2xx while PID
# lives.
wait_ready() {
  local url="$1" pid="$2" log="$3" seconds="${4:-30}" i
  for ((i = 0; i < seconds * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -n 30 "$log" >&2 || true
      die "server for $url exited before answering"
    fi
    curl -fsS -o /dev/null --max-time 1 "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  tail -n 30 "$log" >&2 || true
  die "no answer from $url within $seconds s"
}

# measure LABEL URL [WRK_ARGS...]: warm-up run, then the measured run; sets REPLY to its
# requests per second. With MEASURE_PID set, CPU_REPLY gets the CPU time (user and system) that
# process and its children spent per request of the measured run, in microseconds.
measure() {
  local label="$1" url="$2" out rps bad ticks_before ticks_after requests
  shift 2
  wrk -t"$threads" -c"$connections" -d"$warmup" "$@" "$url" >/dev/null
  [ -z "${MEASURE_PID:-}" ] || ticks_before="$(cpu_ticks "$MEASURE_PID")"
  out="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@" "$url")"
  [ -z "${MEASURE_PID:-}" ] || ticks_after="$(cpu_ticks "$MEASURE_PID")"
  sed "s/^/[$label] /" <<<"$out" >&2
  rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  [ -n "$rps" ] || die "wrk printed no Requests/sec for $url"
  bad="$(awk '/Non-2xx or 3xx responses:/ { print $NF }' <<<"$out")"
  if [ -n "$bad" ] && [ "$bad" != 0 ]; then
    say "$label: $bad responses were not 2xx/3xx; its figure counts them"
    echo "${label}_non2xx=$bad"
  fi
  REPLY="$rps"
  CPU_REPLY=""
  if [ -n "${MEASURE_PID:-}" ]; then
    requests="$(awk '/requests in/ { print $1 }' <<<"$out")"
    CPU_REPLY="$(awk -v t="$((ticks_after - ticks_before))" -v hz="$(getconf CLK_TCK)" \
      -v n="${requests:-0}" 'BEGIN { printf "%.2f\n", (n > 0 ? t * 1e6 / hz / n : 0) }')"
  fi
}

# cpu_ticks PID: the clock ticks of CPU (user and system) a process and its children have
# spent so far.
cpu_ticks() {
  local total=0 p ticks
  for p in "$1" $(pgrep -P "$1" || true); do
    # The fields after the command's name, which ends at the last ")": utime and stime are the
    # 12th and 13th of them.
    ticks="$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 }')" || ticks=0
    total=$((total + ${ticks:-0}))
  done
  echo "$total"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", (b > 0 ? a / b : 0) }'; }

# median V...: the middle value (the mean of the two middle ones for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# start_nginx DIR PORT WORKERS: nginx of bench/http_bench_nginx.conf.in serving DIR/html on the
# loopback PORT; sets nginx_pid. As root it drops to nobody, so that user must own DIR.
start_nginx() {
  local ngx_dir="$1" nginx_port="$2" nginx_worker="$3" run_as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R "$(id -u nobody):$(id -g nobody)" "$ngx_dir"
    chmod 0700 "$ngx_dir"
    run_as=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
    "${run_as[@]}" test -w "$ngx_dir" || die "user nobody cannot reach $ngx_dir; set TMPDIR"
  fi
  sed -e "s|@WORKERS@|$nginx_worker|" -e "s|@DIR@|$ngx_dir|g" -e "s|@PORT@|$nginx_port|" \
    "$top/bench/http_bench_nginx.conf.in" >"$ngx_dir/nginx.conf"
  "${run_as[@]}" "$nginx_bin" -p "$ngx_dir" -e "$ngx_dir/error.log" -c "$ngx_dir/nginx.conf" \
    >"$ngx_dir/nginx.log" 2>&1 &
  nginx_pid=$!
}

# start_agents DIR: the nodes' agents of the seeded cluster, plain HTTP servers of DIR on
# 127.0.185.1-3 port 7506 that answer the agent probes 200; their pids go to agent_pids.
start_agents() {
  local n
  mkdir -p "$1"
  for n in 1 2 3; do
    python3 -m http.server 7506 --bind "127.0.185.$n" --directory "$1" >/dev/null 2>&1 &
    agent_pids+=($!)
  done
}

# start_panel ROOT PASSWORD BIND: the panel (bin) on a free loopback port under the root ROOT,
# with a main OpenVPN server set up and admin/PASSWORD, listening on BIND; sets port, base and
# panel_pid once it answers. With the array panel_wrap set, the panel runs under that command
# (a profiler, say), given 300 s to answer.
start_panel() {
  local panel_root="$1" panel_password="$2" bind="$3"
  mkdir -m 0700 -p "$panel_root/root" "$panel_root/etc/openvpn/server"
  printf 'port 1194\nproto udp\nlocal 0.0.0.0\n' >"$panel_root/etc/openvpn/server/server.conf"
  printf 'client\ndev tun\nremote vpn.example.com 1194\n' \
    >"$panel_root/etc/openvpn/server/client-common.txt"
  free_port
  port="$REPLY"
  base="http://127.0.0.1:$port"
  (
    cd "$panel_root"
    exec env TARVO_ROOT="$panel_root" PANEL_PORT="$port" PANEL_BIND_ADDRESS="$bind" \
      ADMIN_USERNAME=admin ADMIN_PASSWORD="$panel_password" ${panel_wrap[@]+"${panel_wrap[@]}"} \
      "$bin" >"$panel_root/panel.log" 2>&1
  ) &
  panel_pid=$!
  wait_ready "$base/api/v1/status" "$panel_pid" "$panel_root/panel.log" \
    "$([ -z "${panel_wrap[*]+x}" ] && echo 30 || echo 300)"
}
