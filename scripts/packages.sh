# Debian packages the panel needs, by use. Sourced by scripts/run, scripts/install and
# scripts/test.
TARVO_BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config ca-certificates tzdata
  libboost-dev libsoci-dev nlohmann-json3-dev libsimdjson-dev libspdlog-dev libfmt-dev libssl-dev
  libcurl4-openssl-dev zlib1g-dev libzip-dev libarchive-dev libpcre2-dev libicu-dev
  libgumbo-dev libkainjow-mustache-dev libsqlite3-dev libpq-dev libpng-dev libjpeg62-turbo-dev
)
# What the panel itself runs on the main server, by use. The VPN daemons come with their
# installers (openvpn.sh and scripts/install's protocol flags).
TARVO_RUN_PACKAGES=(
  sudo                      # the migration's and the restore's sudo -u postgres psql
  postgresql-client         # pg_dump and psql: backups, restores, the move to PostgreSQL
  openssh-client sshpass    # ssh, scp, ssh-keygen and the password logins to nodes and relays
  curl ca-certificates      # downloads checked against their digests (acme.sh, updates)
  openssl                   # certificates and keys
  iptables iptables-persistent  # firewall rules and netfilter-persistent save
  iproute2 iputils-ping     # ip and ss; the node and relay reachability checks
  procps psmisc             # sysctl, pkill and kill; fuser for the ports in use
  tar gzip                  # backup archives
  wireguard-tools           # wg and wg-quick: keys and the wg1 interfaces
  haproxy                   # the router's relays on the main server
  logrotate cron            # sing-box log rotation; crontab entries
  util-linux coreutils      # flock, the shell steps of the units and scripts
)
TARVO_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev postgresql python3 openssl wireguard-tools wireguard-go ocserv
  openconnect util-linux easy-rsa openvpn chromium fonts-dejavu-core openssh-server sshpass
  iproute2 iputils-ping haproxy iptables python3-cryptography sqlite3 sudo curl
  lld                       # links the hundred test programs in a quarter of the time of ld
)

# tarvo_update_package_lists [sudo]: apt-get update, once in a run: not again in this shell, nor
# where TARVO_PACKAGE_LISTS_STAMP names a file that is there (the panel's installers, run by
# scripts/install, leave it to say they did it). An update that fails is told in one line: apt's
# first error or failed fetch (apt ends well with lists it could not fetch).
tarvo_update_package_lists() {
  [ -z "${TARVO_PACKAGE_LISTS_UPDATED:-}" ] || return 0
  [ -z "${TARVO_PACKAGE_LISTS_STAMP:-}" ] || [ ! -e "$TARVO_PACKAGE_LISTS_STAMP" ] || return 0
  TARVO_PACKAGE_LISTS_UPDATED=1
  local out reason status=0
  out=$("$@" apt-get update -q 2>&1) || status=$?
  [ -z "${TARVO_PACKAGE_LISTS_STAMP:-}" ] || : >"$TARVO_PACKAGE_LISTS_STAMP"
  reason=$(awk '/^E: / { sub(/^E: /, ""); print; exit }
    /^W: (Failed to fetch|Some index files failed)/ { sub(/^W: Failed to fetch [^ ]+ +/, ""); sub(/^W: /, ""); print; exit }' <<<"$out")
  [ -n "$reason" ] || [ "$status" -eq 0 ] || reason="apt-get update ended with status $status"
  [ -z "$reason" ] || echo "${0##*/}: the package lists could not be updated: $reason" >&2
}

# ensure_packages NAME...: installs the named packages that are not installed yet, the package
# lists updated first (tarvo_update_package_lists) only when some are missing.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    tarvo_update_package_lists "${sudo[@]}"
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends \
      "${missing[@]}"
    # The node tests run sshd in a namespace of their own: a host sshd that this install has
    # just enabled is disabled again (one that was there before is left as it is).
    if [[ " ${missing[*]} " == *" openssh-server "* ]] && [ -d /run/systemd/system ]; then
      "${sudo[@]}" systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true
    fi
    # The relay tests only check configurations with haproxy: the service the package enables
    # is disabled again likewise.
    if [[ " ${missing[*]} " == *" haproxy "* ]] && [ -d /run/systemd/system ]; then
      "${sudo[@]}" systemctl disable --now haproxy.service >/dev/null 2>&1 || true
    fi
  fi
}

# ensure_node: Node.js and npm for the front-end assets, the live-channel client tests and the
# page tests' browser driver (node 18 or later, as Debian 12 has).
# A node that is already there (from Debian or another source) is kept.
ensure_node() {
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    ensure_packages nodejs npm
  fi
}
