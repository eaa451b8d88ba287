#!/usr/bin/env bash
# Installs the WireGuard interface of this machine that the panel serves its users on.
#
#   WG1_PORT=<port> WG_IFACE=<interface> install_wireguard.sh
#
# WG1_PORT is the listen port (1 to 65535, default 51821), WG_IFACE the interface (default wg1;
# letters, digits, '_', '.' and '-', at most 15). It installs Debian's wireguard-tools and leaves,
# in /etc/wireguard (0700):
#   <iface>_privatekey, <iface>_publickey  the key pair: a pair already there (put there before
#                                          the installation) is kept, else a new one is made
#   <iface>_base.conf                      the [Interface] part: address 10.201.201.1/16, the
#                                          listen port, the private key and the NAT rules of the
#                                          clients (-o <outgoing interface> -j MASQUERADE)
#   <iface>.conf                           made from the base when missing; an existing one keeps
#                                          its peers and takes the new listen port
#   <iface>_peers.json                     the peer list, "{}" when missing
# and /root/wg1files for the clients' files, forwarding, and the unit wg-quick@<iface> enabled
# and restarted. Exit status 0 on success, 2 for a bad WG1_PORT or WG_IFACE, 1 for any other
# failure. Running it again is safe. When TARVO_ROOT is set, every absolute path lies under it.
set -euo pipefail
umask 077

ROOT="${TARVO_ROOT:-}"
ROOT="${ROOT%/}"
PORT="${WG1_PORT:-51821}"
IFACE="${WG_IFACE:-wg1}"
WG_DIR="$ROOT/etc/wireguard"
SERVER_ADDRESS=10.201.201.1/16
CLIENT_RANGE=10.201.0.0/16
SYSCTL_FILE="$ROOT/etc/sysctl.d/99-tarvo-wireguard.conf"

die() {
  echo "install_wireguard.sh: $*" >&2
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

[[ $PORT =~ ^[0-9]{1,5}$ ]] && ((10#$PORT >= 1 && 10#$PORT <= 65535)) || {
  echo "install_wireguard.sh: WG1_PORT must be a port number: $PORT" >&2
  exit 2
}
PORT=$((10#$PORT))
[[ $IFACE =~ ^[A-Za-z0-9_.-]{1,15}$ && $IFACE != . && $IFACE != .. && $IFACE != -* ]] || {
  echo "install_wireguard.sh: WG_IFACE is not an interface name: $IFACE" >&2
  exit 2
}

PRIVATE="$WG_DIR/${IFACE}_privatekey"
PUBLIC="$WG_DIR/${IFACE}_publickey"
BASE="$WG_DIR/${IFACE}_base.conf"
CONF="$WG_DIR/$IFACE.conf"
PEERS="$WG_DIR/${IFACE}_peers.json"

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

# The interface of the route to the outside (a route lookup, nothing is sent), else that of the
# default route, else eth0.
outgoing_interface() {
  local dev
  dev=$(ip route get 1.1.1.1 2>/dev/null |
    awk '{for (i = 1; i < NF; i++) if ($i == "dev") {print $(i + 1); exit}}')
  [[ -n $dev ]] || dev=$(ip -o -4 route show to default 2>/dev/null | awk '{print $5; exit}')
  echo "${dev:-eth0}"
}

# The key pair: kept when both files hold a key and the public one derives from the private one.
key_pair() {
  local private="" public=""
  if [[ -s $PRIVATE && -s $PUBLIC ]]; then
    private=$(tr -d '[:space:]' <"$PRIVATE")
    public=$(tr -d '[:space:]' <"$PUBLIC")
    if [[ $(wg pubkey <<<"$private" 2>/dev/null) == "$public" ]]; then return; fi
    echo "install_wireguard.sh: the key files of $IFACE do not match; making a new pair" >&2
  fi
  private=$(wg genkey) || die "cannot make a key"
  public=$(wg pubkey <<<"$private") || die "cannot derive the public key"
  printf '%s\n' "$private" | write_file "$PRIVATE" 0600
  printf '%s\n' "$public" | write_file "$PUBLIC" 0600
}

base_conf() {
  local private out
  private=$(tr -d '[:space:]' <"$PRIVATE")
  out=$(outgoing_interface)
  cat <<CONF
[Interface]
Address = $SERVER_ADDRESS
ListenPort = $PORT
PrivateKey = $private
PostUp = iptables -t nat -A POSTROUTING -s $CLIENT_RANGE -o $out -j MASQUERADE; iptables -I FORWARD -i %i -j ACCEPT; iptables -I FORWARD -o %i -j ACCEPT
PostDown = iptables -t nat -D POSTROUTING -s $CLIENT_RANGE -o $out -j MASQUERADE; iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT
CONF
}

install_packages wireguard-tools iptables
command -v wg >/dev/null || die "wireguard-tools is not installed"

mkdir -p "$WG_DIR"
chmod 0700 "$WG_DIR"
key_pair
base_conf | write_file "$BASE" 0600
if [[ -f $CONF ]]; then
  sed -i "s/^[[:space:]]*ListenPort[[:space:]]*=.*/ListenPort = $PORT/" "$CONF"
else
  write_file "$CONF" 0600 <"$BASE"
fi
[[ -f $PEERS ]] || echo "{}" | write_file "$PEERS" 0600
mkdir -p "$ROOT/root/wg1files"

{
  echo "net.ipv4.ip_forward=1"
} | write_file "$SYSCTL_FILE" 0644
sysctl -q -w net.ipv4.ip_forward=1

systemctl enable "wg-quick@$IFACE"
systemctl restart "wg-quick@$IFACE"
echo "WireGuard $IFACE installed on port $PORT"
