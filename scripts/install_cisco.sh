#!/usr/bin/env bash
# Installs the AnyConnect-compatible server of this machine: Debian's ocserv.
#
#   install_cisco.sh <port>
#
# <port> (1 to 65535) is the TCP and UDP port of the server. It writes /etc/ocserv/ocserv.conf
# (password logins from /etc/ocserv/ocpasswd, occtl on, clients on 10.10.20.0/24, the panel's
# session end hook /etc/ocserv/tarvo-session-end as its disconnect script), a self-signed
# certificate in /etc/ocserv/ssl when none is there, and keeps /etc/ocserv/ocpasswd (made empty,
# 0600, when missing: the panel writes the users). The configuration is checked with
# `ocserv --test-config`; then forwarding, the NAT unit tarvo-cisco-nat.service and the unit
# ocserv, enabled and restarted. Exit status 0 on success, 2 for a missing or bad port, 1 for
# any other failure; running it again is safe. When TARVO_ROOT is set, every absolute path it
# writes lies under it.
set -euo pipefail
umask 077

ROOT="${TARVO_ROOT:-}"
ROOT="${ROOT%/}"
CLIENT_RANGE=10.10.20.0/24
OCSERV_DIR="$ROOT/etc/ocserv"
OCPASSWD="$OCSERV_DIR/ocpasswd"
CERT="$OCSERV_DIR/ssl/server-cert.pem"
KEY="$OCSERV_DIR/ssl/server-key.pem"
NAT_UNIT=tarvo-cisco-nat.service
UNIT_DIR="$ROOT/etc/systemd/system"
SYSCTL_FILE="$ROOT/etc/sysctl.d/99-tarvo-cisco.conf"

die() {
  echo "install_cisco.sh: $*" >&2
  exit 1
}

# install_packages NAME...: installs those of the packages that are not installed yet. The
# package lists are updated first, and only then: once in a run of the panel's install, which
# names in TARVO_PACKAGE_LISTS_STAMP the file that says it was done. An update that fails is
# told in one line and the install goes on with the lists there are (apt then names what it
# cannot find).
install_packages() {
  local missing=() p out reason status
  for p in "$@"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || missing+=("$p")
  done
  [[ ${#missing[@]} -gt 0 ]] || return 0
  export DEBIAN_FRONTEND=noninteractive
  if [[ -z ${TARVO_PACKAGE_LISTS_STAMP:-} || ! -e $TARVO_PACKAGE_LISTS_STAMP ]]; then
    status=0
    out=$(apt-get update -q 2>&1) || status=$?
    [[ -z ${TARVO_PACKAGE_LISTS_STAMP:-} ]] || : >"$TARVO_PACKAGE_LISTS_STAMP"
    # apt ends well with lists it could not fetch: its first error or failed fetch says why.
    reason=$(awk '/^E: / { sub(/^E: /, ""); print; exit }
      /^W: (Failed to fetch|Some index files failed)/ { sub(/^W: Failed to fetch [^ ]+ +/, ""); sub(/^W: /, ""); print; exit }' <<<"$out")
    [[ -n $reason || $status -eq 0 ]] || reason="apt-get update ended with status $status"
    [[ -z $reason ]] || echo "${0##*/}: the package lists could not be updated: $reason" >&2
  fi
  apt-get install -y -q "${missing[@]}"
}

[[ $# -eq 1 && $1 =~ ^[0-9]{1,5}$ ]] && ((10#$1 >= 1 && 10#$1 <= 65535)) || {
  echo "usage: install_cisco.sh <port 1-65535>" >&2
  exit 2
}
PORT=$((10#$1))

# write_file <path> <mode>: standard input into the file in one step.
write_file() {
  local path=$1 mode=$2 tmp
  mkdir -p "$(dirname "$path")"
  tmp=$(mktemp "$path.XXXXXX")
  cat >"$tmp" || {
    rm -f "$tmp"
    die "cannot write $path"
  }
  chmod "$mode" "$tmp"
  mv -f "$tmp" "$path"
}

# A oneshot unit that adds the clients' NAT and forwarding rules when it starts and takes them
# away when it stops.
nat_unit() {
  local v4 rule rules=()
  v4=$(command -v iptables || echo /usr/sbin/iptables)
  rules+=("-t nat %s POSTROUTING -s $CLIENT_RANGE ! -d $CLIENT_RANGE -j MASQUERADE")
  rules+=("%s FORWARD -s $CLIENT_RANGE -j ACCEPT")
  rules+=("%s FORWARD -d $CLIENT_RANGE -j ACCEPT")
  printf '%s\n' "[Unit]" "Description=NAT and forwarding of the ocserv clients" \
    "Before=network.target" "" "[Service]" "Type=oneshot" "RemainAfterExit=yes"
  for rule in "${rules[@]}"; do
    # shellcheck disable=SC2059
    printf "ExecStart=$v4 $rule\n" "$([[ $rule == *POSTROUTING* ]] && echo -A || echo -I)"
  done
  for rule in "${rules[@]}"; do
    # shellcheck disable=SC2059
    printf "ExecStop=$v4 $rule\n" -D
  done
  printf '%s\n' "" "[Install]" "WantedBy=multi-user.target"
}

# The configuration names the system paths, whatever TARVO_ROOT says; the check reads the files
# where they are.
ocserv_conf() {
  local dir=$1
  cat <<CONF
auth = "plain[passwd=$dir/ocpasswd]"
tcp-port = $PORT
udp-port = $PORT
run-as-user = nobody
run-as-group = nogroup
socket-file = /run/ocserv-socket
server-cert = $dir/ssl/server-cert.pem
server-key = $dir/ssl/server-key.pem
isolate-workers = true
max-clients = 0
max-same-clients = 0
rate-limit-ms = 100
keepalive = 32400
dpd = 90
mobile-dpd = 1800
switch-to-tcp-timeout = 25
try-mtu-discovery = true
tls-priorities = "NORMAL:%SERVER_PRECEDENCE:%COMPAT:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1"
auth-timeout = 240
min-reauth-time = 300
max-ban-score = 80
ban-reset-time = 1200
cookie-timeout = 300
deny-roaming = false
rekey-time = 172800
rekey-method = ssl
use-occtl = true
disconnect-script = /etc/ocserv/tarvo-session-end
pid-file = /run/ocserv.pid
device = vpns
predictable-ips = true
default-domain = vpn
ipv4-network = 10.10.20.0
ipv4-netmask = 255.255.255.0
tunnel-all-dns = true
dns = 8.8.8.8
dns = 8.8.4.4
ping-leases = false
cisco-client-compat = true
dtls-legacy = true
CONF
}

install_packages ocserv openssl iptables
command -v ocserv >/dev/null || die "ocserv is not installed"

mkdir -p "$OCSERV_DIR/ssl"
if [[ ! -s $CERT || ! -s $KEY ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=$(hostname -f 2>/dev/null || hostname)" -keyout "$KEY.new" -out "$CERT.new" \
    2>/dev/null || die "cannot make the server certificate"
  chmod 0600 "$KEY.new"
  chmod 0644 "$CERT.new"
  mv -f "$KEY.new" "$KEY"
  mv -f "$CERT.new" "$CERT"
fi
if [[ ! -e $OCPASSWD ]]; then
  : | write_file "$OCPASSWD" 0600
fi

ocserv_conf "$OCSERV_DIR" | write_file "$OCSERV_DIR/ocserv.conf.check" 0600
if ! log=$(ocserv --test-config --config "$OCSERV_DIR/ocserv.conf.check" 2>&1); then
  rm -f "$OCSERV_DIR/ocserv.conf.check"
  echo "$log" >&2
  die "ocserv does not accept the configuration"
fi
rm -f "$OCSERV_DIR/ocserv.conf.check"
ocserv_conf /etc/ocserv | write_file "$OCSERV_DIR/ocserv.conf" 0644

printf 'net.ipv4.ip_forward=1\n' | write_file "$SYSCTL_FILE" 0644
sysctl -q -w net.ipv4.ip_forward=1

if [[ -f $UNIT_DIR/$NAT_UNIT ]]; then systemctl stop "$NAT_UNIT" || true; fi
nat_unit | write_file "$UNIT_DIR/$NAT_UNIT" 0644
systemctl daemon-reload
systemctl enable --now "$NAT_UNIT"
systemctl enable ocserv
systemctl restart ocserv
echo "ocserv installed on port $PORT"
