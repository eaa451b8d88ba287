#!/usr/bin/env bash
# Installs the L2TP/IPsec server of this machine: Debian's xl2tpd and strongswan.
#
#   install_l2tp.sh
#
# No arguments and no questions. It writes /etc/ipsec.conf (IKEv1 with a pre-shared key, L2TP's
# UDP port 1701 in transport mode), /etc/xl2tpd/xl2tpd.conf (server name "l2tpd", clients on
# 10.10.10.0/24, CHAP only), /etc/ppp/options.xl2tpd (MS-CHAPv2) and the connection hooks
# /etc/ppp/ip-up.d/tarvo-l2tp and /etc/ppp/ip-down.d/tarvo-l2tp, which keep one "<user>:<iface>"
# line per live session in /dev/shm/active_l2tp_users (under a lock on that file). What the
# panel keeps is kept: /etc/ppp/chap-secrets (made 0600 with its two comment lines when missing)
# and the key of /etc/ipsec.secrets (a random one when it holds none). The cluster's pre-shared
# key, when given in IPSEC_PSK (from the environment, or written on the IPSEC_PSK= line below by
# the panel's key change), replaces /etc/ipsec.secrets instead. It adds forwarding and the
# NAT unit tarvo-l2tp-nat.service, and enables and restarts strongswan-starter and xl2tpd.
# Exit status 0 on success, 1 on failure; running it again is safe. When TARVO_ROOT is set, every
# absolute path it writes lies under it.
set -euo pipefail
umask 077

ROOT="${TARVO_ROOT:-}"
ROOT="${ROOT%/}"
CLIENT_RANGE=10.10.10.0/24
NAT_UNIT=tarvo-l2tp-nat.service
UNIT_DIR="$ROOT/etc/systemd/system"
SYSCTL_FILE="$ROOT/etc/sysctl.d/99-tarvo-l2tp.conf"
CHAP_SECRETS="$ROOT/etc/ppp/chap-secrets"
IPSEC_SECRETS="$ROOT/etc/ipsec.secrets"
# The panel's key change rewrites this line with the key itself.
IPSEC_PSK="${IPSEC_PSK:-}"
PSK_PATTERN='^[A-Za-z0-9!@#%^&*()_=+.,-]{1,128}$'

die() {
  echo "install_l2tp.sh: $*" >&2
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

if [[ -n $IPSEC_PSK && ! $IPSEC_PSK =~ $PSK_PATTERN ]]; then
  die "IPSEC_PSK may hold only letters, digits and ! @ # % ^ & * ( ) - _ = + . ,"
fi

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
  printf '%s\n' "[Unit]" "Description=NAT and forwarding of the L2TP clients" \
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

install_packages xl2tpd strongswan ppp iptables openssl

write_file "$ROOT/etc/ipsec.conf" 0644 <<'CONF'
config setup
    uniqueids=no

conn L2TP-PSK
    keyexchange=ikev1
    authby=secret
    type=transport
    left=%defaultroute
    leftprotoport=17/1701
    right=%any
    rightprotoport=17/%any
    ike=aes256-sha1-modp2048,aes128-sha1-modp2048,aes256-sha1-modp1024,aes128-sha1-modp1024,3des-sha1-modp1024!
    esp=aes256-sha1,aes128-sha1,3des-sha1!
    dpddelay=30
    dpdtimeout=120
    dpdaction=clear
    rekey=no
    auto=add
CONF

if [[ -n $IPSEC_PSK ]]; then
  printf ': PSK "%s"\n' "$IPSEC_PSK" | write_file "$IPSEC_SECRETS" 0600
elif ! grep -q ': PSK "' "$IPSEC_SECRETS" 2>/dev/null; then
  psk=$(openssl rand -hex 16) || die "cannot make the pre-shared key"
  printf '%%any %%any : PSK "%s"\n' "$psk" | write_file "$IPSEC_SECRETS" 0600
fi

write_file "$ROOT/etc/xl2tpd/xl2tpd.conf" 0644 <<'CONF'
[global]
port = 1701

[lns default]
ip range = 10.10.10.10-10.10.10.250
local ip = 10.10.10.1
require chap = yes
refuse pap = yes
require authentication = yes
name = l2tpd
pppoptfile = /etc/ppp/options.xl2tpd
length bit = yes
CONF

write_file "$ROOT/etc/ppp/options.xl2tpd" 0644 <<'CONF'
+mschap-v2
require-mschap-v2
ipcp-accept-local
ipcp-accept-remote
noccp
auth
mtu 1280
mru 1280
proxyarp
lcp-echo-failure 4
lcp-echo-interval 30
connect-delay 5000
ms-dns 8.8.8.8
ms-dns 8.8.4.4
CONF

if [[ ! -e $CHAP_SECRETS ]]; then
  printf '# Secrets for L2TP/IPsec authentication\n# client\tserver\tsecret\tIP addresses\n' |
    write_file "$CHAP_SECRETS" 0600
fi

# pppd runs the hooks with the user as PEERNAME and the interface as IFNAME.
write_file "$ROOT/etc/ppp/ip-up.d/tarvo-l2tp" 0755 <<'HOOK'
#!/bin/bash
# Notes the session for the panel: one "<user>:<iface>" line in the active-users file.
F="${TARVO_ROOT:-}/dev/shm/active_l2tp_users"
[ -n "${PEERNAME:-}" ] && [ -n "${IFNAME:-}" ] || exit 0
[ ! -L "$F" ] || exit 0
exec 9>>"$F" || exit 0
flock 9
printf '%s:%s\n' "$PEERNAME" "$IFNAME" >&9
HOOK

write_file "$ROOT/etc/ppp/ip-down.d/tarvo-l2tp" 0755 <<'HOOK'
#!/bin/bash
# Forgets the session: the line of the interface goes, in place under the lock of the file.
F="${TARVO_ROOT:-}/dev/shm/active_l2tp_users"
[ -n "${IFNAME:-}" ] && [ -f "$F" ] && [ ! -L "$F" ] || exit 0
exec 9<>"$F" || exit 0
flock 9
KEPT=$(awk -F: -v i="$IFNAME" 'NF != 2 || $2 != i' "$F")
if [ -n "$KEPT" ]; then printf '%s\n' "$KEPT" >"$F"; else : >"$F"; fi
HOOK

printf 'net.ipv4.ip_forward=1\n' | write_file "$SYSCTL_FILE" 0644
sysctl -q -w net.ipv4.ip_forward=1

if [[ -f $UNIT_DIR/$NAT_UNIT ]]; then systemctl stop "$NAT_UNIT" || true; fi
nat_unit | write_file "$UNIT_DIR/$NAT_UNIT" 0644
systemctl daemon-reload
systemctl enable --now "$NAT_UNIT"
systemctl enable strongswan-starter xl2tpd
systemctl restart strongswan-starter
systemctl restart xl2tpd
echo "L2TP/IPsec server installed"
