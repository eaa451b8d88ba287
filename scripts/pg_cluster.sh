# A throw-away PostgreSQL cluster on 127.0.0.1 for the tests. Sourced by scripts/test.
# pg_cluster_start exports TARVO_TEST_PG (a libpq connection string); pg_cluster_stop ends it.

pg_cluster_start() {
  local bindir
  bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  if [ -z "$bindir" ]; then
    echo "PostgreSQL server binaries not found" >&2
    return 1
  fi
  PG_CLUSTER_DIR="$(mktemp -d /tmp/tarvo-pg.XXXXXX)"
  PG_CLUSTER_BIN="$bindir"
  chown postgres:postgres "$PG_CLUSTER_DIR"
  chmod 0700 "$PG_CLUSTER_DIR"
  runuser -u postgres -- "$bindir/initdb" -D "$PG_CLUSTER_DIR/data" -U postgres -A trust \
    --no-sync -E UTF8 --no-locale >"$PG_CLUSTER_DIR/initdb.log" 2>&1
  local port
  for port in 55432 55433 55434 55435 55436 55437 55438 55439; do
    if runuser -u postgres -- "$bindir/pg_ctl" -D "$PG_CLUSTER_DIR/data" -w -t 30 \
      -l "$PG_CLUSTER_DIR/server.log" \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $PG_CLUSTER_DIR -c fsync=off -c max_connections=300" \
      start >/dev/null 2>&1; then
      export TARVO_TEST_PG="host=127.0.0.1 port=$port user=postgres dbname=postgres"
      echo "PostgreSQL test cluster on 127.0.0.1:$port"
      return 0
    fi
  done
  echo "could not start the PostgreSQL test cluster:" >&2
  cat "$PG_CLUSTER_DIR/server.log" >&2 || true
  return 1
}

pg_cluster_stop() {
  if [ -n "${PG_CLUSTER_DIR:-}" ] && [ -d "$PG_CLUSTER_DIR/data" ]; then
    runuser -u postgres -- "$PG_CLUSTER_BIN/pg_ctl" -D "$PG_CLUSTER_DIR/data" -m immediate \
      stop >/dev/null 2>&1 || true
  fi
  [ -n "${PG_CLUSTER_DIR:-}" ] && rm -rf "$PG_CLUSTER_DIR"
  PG_CLUSTER_DIR=""
}
