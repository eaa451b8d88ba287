#!/usr/bin/env bash
# The OpenVPN server of this machine and its clients, over Debian's openvpn and easy-rsa.
#
#   openvpn.sh                            installs the server from six answers read on standard
#                                         input, one a line, in this order:
#                                           1. IPv6 for the clients too: n or y (default n)
#                                           2. protocol: 1 udp, 2 tcp (default 1)
#                                           3. port: 1 to 65535 (default 1194)
#                                           4. DNS: 1 this machine's resolvers, 2 Google,
#                                              3 Cloudflare, 4 OpenDNS, 5 Quad9 (default 1)
#                                           5. name of the first client (default client)
#                                           6. go ahead: y; anything else ends the run with
#                                              status 1 before anything is changed
#                                         An answer that does not fit is asked again; no answer
#                                         left ends the run with status 1. It leaves the PKI in
#                                         /etc/openvpn/server/easy-rsa/pki (crl.pem, dh.pem, the
#                                         tls-crypt key tc.key), server.conf with the management
#                                         console on 127.0.0.1 7505, crl-verify, the panel's
#                                         session end hook /etc/openvpn/tarvo-session-end as its
#                                         client-disconnect (and multihome over UDP),
#                                         client-common.txt, the client folder ccd/, forwarding,
#                                         the NAT unit tarvo-openvpn-nat.service, the unit
#                                         openvpn-server@server enabled and restarted, and the
#                                         first client's /root/<name>.ovpn. A second run keeps the
#                                         PKI and its keys, writes the configuration from the new
#                                         answers and adds the first client only when it is new.
#                                         Forwarding or a unit that does not start ends the run
#                                         with status 1, after the rest (the first client too) is
#                                         in place.
#   openvpn.sh --uninstall [-y]           stops and disables every OpenVPN server unit and the
#                                         NAT unit (which takes the NAT rules away) and removes
#                                         /etc/openvpn, the NAT unit and the forwarding file
#                                         (asks first unless -y is given)
# The clients, from the server's easy-rsa PKI:
#   openvpn.sh --addclient <name>         issues a client certificate and writes /root/<name>.ovpn
#                                         (client-common.txt with the CA, the certificate, the key
#                                         and the tls-crypt or tls-auth key inline)
#   openvpn.sh --revokeclient <name> [-y] revokes the client's certificate and renews crl.pem
#                                         (asks first unless -y is given); a certificate that
#                                         the index holds as revoked already counts as revoked:
#                                         its files are put aside, so that the name is free
# --addclient is the two steps below in one run; a caller that creates many clients at once runs
# them apart, the first of them for several clients at the same time:
#   openvpn.sh --newrequest <name>        makes the client's key and certificate request with
#                                         easy-rsa in a PKI of its own; it changes nothing that
#                                         other runs share and takes no lock
#   openvpn.sh --signclient <name>        under the PKI lock: moves that key and request into the
#                                         PKI, signs the request and writes the profile
# When TARVO_ROOT is set, every absolute path below lies under it, as for the panel.
set -euo pipefail
umask 077

ROOT="${TARVO_ROOT:-}"
ROOT="${ROOT%/}"
SERVER_DIR="$ROOT/etc/openvpn/server"
EASYRSA_DIR="$SERVER_DIR/easy-rsa"
PKI_DIR="$EASYRSA_DIR/pki"
CLIENT_COMMON="$SERVER_DIR/client-common.txt"
PROFILE_DIR="$ROOT/root"
# Requests made by --newrequest: ready/<name>/ holds the key and request that wait for signing,
# work/ the runs' own folders.
PENDING_DIR="$PKI_DIR/.pending"
CERT_DAYS=3650

die() {
  echo "openvpn.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: openvpn.sh [--uninstall [-y]] | --addclient <name> | --newrequest <name> |" \
    "--signclient <name> | --revokeclient <name> [-y]" >&2
  exit 2
}

# Letters, digits, '.', '_' and '-', 1 to 64 of them; "." and "..", and a name that starts with
# '-', are refused.
check_name() {
  [[ $1 =~ ^[A-Za-z0-9_.-]{1,64}$ && $1 != . && $1 != .. && $1 != -* ]] ||
    die "invalid client name: $1"
}

# easyrsa_at <pki> <command>...: the server's own copy of easy-rsa when there is one, else the
# packaged program, on the given PKI.
easyrsa_at() {
  local pki=$1 program="$EASYRSA_DIR/easyrsa"
  shift
  [[ -x $program ]] || program=/usr/share/easy-rsa/easyrsa
  (cd "$EASYRSA_DIR" && EASYRSA_PKI="$pki" EASYRSA_BATCH=1 "$program" "$@")
}

easyrsa() {
  easyrsa_at "$PKI_DIR" "$@"
}

need_pki() {
  [[ -f $PKI_DIR/ca.crt ]] || die "no PKI at $PKI_DIR"
}

# One run at a time changes the PKI.
lock_pki() {
  need_pki
  exec 9>"$PKI_DIR/.openvpn-sh.lock"
  flock 9
}

# Prints a file from its first line that begins with "-----BEGIN <what>" on (the text dump
# before it is left out), or the whole file when <what> is empty; the last line always ends with
# a line break. Shell built-ins only: a profile is written for every new user.
print_from() {
  local what=$1 file=$2 line on=""
  [[ -n $what ]] || on=1
  while IFS= read -r line || [[ -n $line ]]; do
    [[ -z $on && $line == "-----BEGIN $what"* ]] && on=1
    [[ -z $on ]] || printf '%s\n' "$line"
  done <"$file"
}

write_profile() {
  local name=$1
  local out="$PROFILE_DIR/$name.ovpn" tmp="$PROFILE_DIR/.$name.ovpn.$$"
  [[ -d $PROFILE_DIR ]] || mkdir -p "$PROFILE_DIR"
  {
    print_from "" "$CLIENT_COMMON"
    echo "<ca>"
    print_from CERTIFICATE "$PKI_DIR/ca.crt"
    echo "</ca>"
    echo "<cert>"
    print_from CERTIFICATE "$PKI_DIR/issued/$name.crt"
    echo "</cert>"
    echo "<key>"
    print_from "" "$PKI_DIR/private/$name.key"
    echo "</key>"
    if [[ -f $SERVER_DIR/tc.key ]]; then
      echo "<tls-crypt>"
      print_from "OpenVPN Static key" "$SERVER_DIR/tc.key"
      echo "</tls-crypt>"
    elif [[ -f $SERVER_DIR/ta.key ]]; then
      echo "key-direction 1"
      echo "<tls-auth>"
      print_from "OpenVPN Static key" "$SERVER_DIR/ta.key"
      echo "</tls-auth>"
    fi
  } >"$tmp" || {
    rm -f "$tmp"
    die "cannot write the profile of $name"
  }
  mv -f "$tmp" "$out"
}

# A safe client name and the common part of the profiles, before a client is made.
check_new_client() {
  check_name "$1"
  [[ -f $CLIENT_COMMON ]] ||
    die "the OpenVPN server is not set up on this machine ($CLIENT_COMMON is missing): run openvpn.sh without arguments to set it up"
}

refuse_existing_client() {
  [[ ! -e $PKI_DIR/issued/$1.crt ]] || die "client $1 already exists"
}

# A new folder of this run's own in work/; prints its path.
new_work_dir() {
  mkdir -p "$PENDING_DIR/work" "$PENDING_DIR/ready"
  mktemp -d "$PENDING_DIR/work/XXXXXXXX"
}

# The client's key and certificate request, made by easy-rsa's gen-req in a PKI of this run's
# own (with the server PKI's vars and OpenSSL configuration), then left in ready/<name>/ for
# --signclient. A request of the same name waiting there is replaced.
new_request() {
  local name=$1
  check_new_client "$name"
  need_pki
  refuse_existing_client "$name"
  local work file log
  work=$(new_work_dir)
  mkdir -p "$work/pki/private" "$work/pki/reqs" "$work/request"
  for file in vars openssl-easyrsa.cnf; do
    if [[ -f $PKI_DIR/$file ]]; then cp "$PKI_DIR/$file" "$work/pki/"; fi
  done
  if ! log=$(easyrsa_at "$work/pki" gen-req "$name" nopass 2>&1); then
    echo "$log" >&2
    rm -rf "$work"
    die "cannot issue the certificate of $name"
  fi
  mv "$work/pki/private/$name.key" "$work/pki/reqs/$name.req" "$work/request/"
  if [[ -e $PENDING_DIR/ready/$name ]]; then
    mv -T "$PENDING_DIR/ready/$name" "$work/replaced" 2>/dev/null || true
  fi
  mv -T "$work/request" "$PENDING_DIR/ready/$name" || {
    rm -rf "$work"
    die "another request of $name is being made"
  }
  rm -rf "$work"
}

# Sets, in the calling (sub)shell, what signing a client certificate takes from easy-rsa's
# settings, read as easy-rsa reads them: the vars file in the PKI or beside easy-rsa, then
# easy-rsa's defaults.
load_signing_settings() {
  set_var() {
    local var=$1
    shift
    eval "export $var=\"\${$var-$*}\""
  }
  export EASYRSA_PKI="$PKI_DIR" EASYRSA_CERT_EXPIRE=$CERT_DAYS EASYRSA_CALLER=1
  local vars="" area
  if [[ -f $PKI_DIR/vars ]]; then
    vars=$PKI_DIR/vars
  elif [[ -f $EASYRSA_DIR/vars ]]; then
    vars=$EASYRSA_DIR/vars
  fi
  if [[ -n $vars ]]; then
    set +u
    # shellcheck disable=SC1090
    . "$vars" 2>/dev/null || die "cannot read $vars"
    set -u
  fi
  set_var EASYRSA_OPENSSL openssl
  set_var EASYRSA_DN cn_only
  set_var EASYRSA_REQ_COUNTRY US
  set_var EASYRSA_REQ_PROVINCE California
  set_var EASYRSA_REQ_CITY "San Francisco"
  set_var EASYRSA_REQ_ORG "Copyleft Certificate Co"
  set_var EASYRSA_REQ_EMAIL me@example.net
  set_var EASYRSA_REQ_OU "My Organizational Unit"
  set_var EASYRSA_REQ_CN ChangeMe
  set_var EASYRSA_KEY_SIZE 2048
  set_var EASYRSA_CRL_DAYS 180
  set_var EASYRSA_DIGEST sha256
  set_var EASYRSA_NS_SUPPORT no
  set_var EASYRSA_NS_COMMENT "Easy-RSA Generated Certificate"
  set_var EASYRSA_RAND_SN yes
  set_var EASYRSA_EXTRA_EXTS ""
  set_var EASYRSA_SSL_CONF "$PKI_DIR/openssl-easyrsa.cnf"
  if [[ -d $PKI_DIR/x509-types ]]; then set_var EASYRSA_EXT_DIR "$PKI_DIR/x509-types"; fi
  for area in "$EASYRSA_DIR" /etc/easy-rsa /usr/share/easy-rsa /usr/local/share/easy-rsa; do
    if [[ -d $area/x509-types ]]; then set_var EASYRSA_EXT_DIR "$area/x509-types"; fi
  done
  [[ -n ${EASYRSA_EXT_DIR:-} && -f $EASYRSA_SSL_CONF ]] || die "incomplete easy-rsa set-up"
  export OPENSSL_CONF="$EASYRSA_SSL_CONF"
}

# issue_certificate <name> <folder>: signs reqs/<name>.req as easy-rsa's sign-req client does
# (a random serial not yet in the index, the client extensions, the CA's openssl ca run that
# updates index.txt and serial) into issued/<name>.crt. Needs the PKI lock.
issue_certificate() (
  local name=$1 work=$2 serial="" status
  # Where easy-rsa runs, for a vars file that names paths from there.
  cd "$EASYRSA_DIR" || return 1
  load_signing_settings
  {
    print_from "" "$EASYRSA_EXT_DIR/COMMON"
    print_from "" "$EASYRSA_EXT_DIR/client"
    if [[ ${EASYRSA_NS_SUPPORT,,} =~ ^(y|yes|true|on|1)$ ]]; then
      [[ -z $EASYRSA_NS_COMMENT ]] || echo "nsComment = \"$EASYRSA_NS_COMMENT\""
      echo "nsCertType = client"
    fi
    [[ -z $EASYRSA_EXTRA_EXTS ]] || printf '%s\n' "$EASYRSA_EXTRA_EXTS"
  } >"$work/ext" || return 1
  if [[ $EASYRSA_RAND_SN != no ]]; then
    for _ in 1 2 3 4 5; do
      "$EASYRSA_OPENSSL" rand -hex -out "$PKI_DIR/serial" 16 || return 1
      serial=$(<"$PKI_DIR/serial")
      status=$("$EASYRSA_OPENSSL" ca -config "$EASYRSA_SSL_CONF" -status "$serial" 2>&1) || true
      [[ $status != *"not present in db"* ]] || break
    done
  fi
  "$EASYRSA_OPENSSL" ca -utf8 -in "$PKI_DIR/reqs/$name.req" -out "$work/crt" \
    -extfile "$work/ext" -days "$CERT_DAYS" -batch -config "$EASYRSA_SSL_CONF" || return 1
  mv "$work/crt" "$PKI_DIR/issued/$name.crt"
)

# Under the PKI lock: the request that --newrequest made for the client moves into the PKI
# (pki/private/<name>.key, pki/reqs/<name>.req), is signed, and the profile is written.
sign_client() {
  local name=$1
  check_new_client "$name"
  lock_pki
  refuse_existing_client "$name"
  local key="$PKI_DIR/private/$name.key" req="$PKI_DIR/reqs/$name.req" work log
  work=$(new_work_dir)
  # Taken in one step: a run making a new request of the name cannot mix its files in.
  mv -T "$PENDING_DIR/ready/$name" "$work/request" 2>/dev/null || {
    rm -rf "$work"
    die "no certificate request of $name is waiting"
  }
  if [[ -e $key || -e $req ]]; then
    echo "A key or request of $name is already in the PKI." >&2
    rm -rf "$work"
    die "cannot issue the certificate of $name"
  fi
  mv "$work/request/$name.key" "$key"
  mv "$work/request/$name.req" "$req"
  if ! log=$(issue_certificate "$name" "$work" 2>&1); then
    echo "$log" >&2
    rm -f "$key" "$req"
    rm -rf "$work"
    die "cannot issue the certificate of $name"
  fi
  rm -rf "$work"
  write_profile "$name"
  echo "Client \"$name\" added: $PROFILE_DIR/$name.ovpn"
}

add_client() {
  new_request "$1"
  sign_client "$1"
}

# revoked_in_index <serial>: whether index.txt holds the certificate of that serial (hex, any
# case) as revoked.
revoked_in_index() {
  [[ -f $PKI_DIR/index.txt ]] || return 1
  awk -F '\t' -v serial="${1^^}" '$1 == "R" && toupper($4) == serial {found = 1}
    END {exit !found}' "$PKI_DIR/index.txt"
}

# put_aside_revoked <name> <serial>: the client's certificate, key and request leave issued/,
# private/ and reqs/ for revoked/*_by_serial/, as easy-rsa's revoke moves them; a copy that is
# there already is kept and the one in the way removed.
put_aside_revoked() {
  local name=$1 serial=$2 from to
  for from in "issued/$name.crt:certs_by_serial/$serial.crt" \
    "private/$name.key:private_by_serial/$serial.key" \
    "reqs/$name.req:reqs_by_serial/$serial.req"; do
    to="$PKI_DIR/revoked/${from#*:}"
    from="$PKI_DIR/${from%%:*}"
    [[ -e $from ]] || continue
    mkdir -p "$(dirname "$to")"
    if [[ -e $to ]]; then rm -f "$from"; else mv "$from" "$to"; fi
  done
  rm -f "$PKI_DIR/certs_by_serial/$serial.pem"
}

revoke_client() {
  local name=$1 confirm=$2
  check_name "$name"
  lock_pki
  [[ -e $PKI_DIR/issued/$name.crt ]] || die "no client named $name"
  if [[ $confirm != -y ]]; then
    local answer=""
    read -r -p "Revoke the client $name? [y/N]: " answer || true
    [[ $answer =~ ^[yY]$ ]] || die "revocation of $name aborted"
  fi
  local log serial already=""
  serial=$(openssl x509 -noout -serial -in "$PKI_DIR/issued/$name.crt" 2>/dev/null) ||
    die "cannot read the certificate of $name"
  serial=${serial##*=}
  if revoked_in_index "$serial"; then
    # A certificate that the index holds as revoked already (files brought back by a restore,
    # say): its files leave the names of the client as a revocation leaves them.
    already=1
    put_aside_revoked "$name" "$serial"
  elif ! log=$(easyrsa revoke "$name" 2>&1); then
    echo "$log" >&2
    die "cannot revoke the certificate of $name"
  fi
  if ! log=$(EASYRSA_CRL_DAYS=$CERT_DAYS easyrsa gen-crl 2>&1); then
    echo "$log" >&2
    die "cannot renew the CRL"
  fi
  # The server reads the CRL after dropping its privileges.
  install -m 0644 "$PKI_DIR/crl.pem" "$SERVER_DIR/crl.pem.new"
  mv -f "$SERVER_DIR/crl.pem.new" "$SERVER_DIR/crl.pem"
  if [[ -n $already ]]; then
    echo "Client \"$name\" was revoked already (serial $serial)"
  else
    echo "Client \"$name\" revoked"
  fi
}

# --- The server ---------------------------------------------------------------------------------

# The clients' addresses: the main server's 10.8.0.0/24 here; the port instances take other
# /24 blocks of 10.8.0.0/16, which the NAT rules cover too.
CLIENT_RANGE=10.8.0.0/16
CLIENT_RANGE6=fddd:1194:1194:1194::/64
NAT_UNIT=tarvo-openvpn-nat.service
UNIT_DIR="$ROOT/etc/systemd/system"
SYSCTL_FILE="$ROOT/etc/sysctl.d/99-tarvo-openvpn.conf"
# What the configuration files name: the system paths, whatever TARVO_ROOT says.
CONF_PKI=/etc/openvpn/server/easy-rsa/pki

# ask <variable> <question> <default> <check>: one answer line from standard input (surrounding
# blanks dropped, an empty answer taking the default) that the function <check> accepts; an
# answer it refuses is asked again. No answer left ends the run.
ask() {
  local -n answer_out=$1
  local question=$2 default=$3 check=$4 answer
  while true; do
    answer=""
    if ! IFS= read -r -p "$question [$default]: " answer && [[ -z $answer ]]; then
      die "no answer to: $question"
    fi
    answer="${answer#"${answer%%[![:space:]]*}"}"
    answer="${answer%"${answer##*[![:space:]]}"}"
    [[ -n $answer ]] || answer=$default
    if "$check" "$answer"; then
      # shellcheck disable=SC2034 # the caller's variable, by name
      answer_out=$answer
      return
    fi
    echo "Not a valid answer: $answer" >&2
  done
}

is_yes_no() { [[ $1 =~ ^[yYnN]$ ]]; }
is_protocol_choice() { [[ $1 =~ ^[12]$ ]]; }
is_port() { [[ $1 =~ ^[0-9]{1,5}$ ]] && ((10#$1 >= 1 && 10#$1 <= 65535)); }
is_dns_choice() { [[ $1 =~ ^[1-5]$ ]]; }
is_client_name() { (check_name "$1") 2>/dev/null; }
is_anything() { true; }

# The IPv4 name servers of this machine (the real ones behind systemd-resolved's stub).
system_resolvers() {
  local file=/etc/resolv.conf
  if grep -q '^nameserver 127\.0\.0\.53' "$file" 2>/dev/null &&
    [[ -r /run/systemd/resolve/resolv.conf ]]; then
    file=/run/systemd/resolve/resolv.conf
  fi
  awk '$1 == "nameserver" && $2 ~ /^[0-9.]+$/ && $2 !~ /^127\./ {print $2}' "$file" 2>/dev/null
}

dns_servers() {
  case $1 in
    1)
      local found
      found=$(system_resolvers)
      if [[ -n $found ]]; then echo "$found"; else printf '%s\n' 1.1.1.1 1.0.0.1; fi
      ;;
    2) printf '%s\n' 8.8.8.8 8.8.4.4 ;;
    3) printf '%s\n' 1.1.1.1 1.0.0.1 ;;
    4) printf '%s\n' 208.67.222.222 208.67.220.220 ;;
    5) printf '%s\n' 9.9.9.9 149.112.112.112 ;;
  esac
}

# The address clients reach this machine at: the source address of its route to the outside
# (a route lookup, nothing is sent), else its first IPv4 address on an interface other than lo.
public_address() {
  local address
  address=$(ip -4 route get 1.1.1.1 2>/dev/null |
    awk '{for (i = 1; i < NF; i++) if ($i == "src") {print $(i + 1); exit}}')
  if [[ -z $address ]]; then
    address=$(ip -4 -o addr show 2>/dev/null |
      awk '$2 != "lo" {sub(/\/.*/, "", $4); print $4; exit}')
  fi
  [[ -n $address ]] || die "cannot find this machine's address"
  echo "$address"
}

# write_file <path> <mode>: standard input into the file in one step (temporary file beside it,
# then a rename).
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

# The PKI, made once: an EC CA, the server's certificate, the Diffie-Hellman group (RFC 7919's
# ffdhe2048), the revocation list and the tls-crypt key. Whatever exists already is kept.
make_pki() {
  if [[ ! -x $EASYRSA_DIR/easyrsa ]]; then
    mkdir -p "$EASYRSA_DIR"
    cp -a /usr/share/easy-rsa/. "$EASYRSA_DIR/"
  fi
  local log
  if [[ ! -f $PKI_DIR/ca.crt ]]; then
    log=$(easyrsa init-pki 2>&1) || {
      echo "$log" >&2
      die "cannot create the PKI"
    }
    cat >"$PKI_DIR/vars" <<VARS
set_var EASYRSA_ALGO ec
set_var EASYRSA_CURVE prime256v1
set_var EASYRSA_CA_EXPIRE $CERT_DAYS
set_var EASYRSA_CERT_EXPIRE $CERT_DAYS
set_var EASYRSA_CRL_DAYS $CERT_DAYS
VARS
    log=$(easyrsa --req-cn="OpenVPN CA $(date +%s)" build-ca nopass 2>&1) || {
      echo "$log" >&2
      die "cannot create the CA"
    }
  fi
  if [[ ! -f $PKI_DIR/issued/server.crt ]]; then
    log=$(easyrsa build-server-full server nopass 2>&1) || {
      echo "$log" >&2
      die "cannot issue the server certificate"
    }
  fi
  if [[ ! -f $PKI_DIR/dh.pem ]]; then
    openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out "$PKI_DIR/dh.pem" ||
      die "cannot write dh.pem"
  fi
  if [[ ! -f $PKI_DIR/crl.pem ]]; then
    log=$(EASYRSA_CRL_DAYS=$CERT_DAYS easyrsa gen-crl 2>&1) || {
      echo "$log" >&2
      die "cannot create the CRL"
    }
  fi
  install -m 0644 "$PKI_DIR/crl.pem" "$SERVER_DIR/crl.pem.new"
  mv -f "$SERVER_DIR/crl.pem.new" "$SERVER_DIR/crl.pem"
  if [[ ! -f $SERVER_DIR/tc.key ]]; then
    openvpn --genkey secret "$SERVER_DIR/tc.key.new" || die "cannot make the tls-crypt key"
    mv -f "$SERVER_DIR/tc.key.new" "$SERVER_DIR/tc.key"
  fi
  # The configuration of a port instance names the key by this path.
  [[ -f $PKI_DIR/ta.key ]] || install -m 0600 "$SERVER_DIR/tc.key" "$PKI_DIR/ta.key"
}

# server_conf <protocol> <port> <ipv6 y|n> <dns server>...
server_conf() {
  local protocol=$1 port=$2 ipv6=$3 dns
  shift 3
  cat <<CONF
port $port
proto $protocol
dev tun
ca $CONF_PKI/ca.crt
cert $CONF_PKI/issued/server.crt
key $CONF_PKI/private/server.key
dh $CONF_PKI/dh.pem
auth SHA512
tls-crypt /etc/openvpn/server/tc.key
topology subnet
server 10.8.0.0 255.255.255.0
CONF
  if [[ $ipv6 == y ]]; then
    echo "server-ipv6 $CLIENT_RANGE6"
    echo 'push "redirect-gateway def1 ipv6 bypass-dhcp"'
  else
    echo 'push "redirect-gateway def1 bypass-dhcp"'
  fi
  echo "ifconfig-pool-persist /etc/openvpn/ipp.txt"
  for dns in "$@"; do echo "push \"dhcp-option DNS $dns\""; done
  echo 'push "block-outside-dns"'
  cat <<CONF
keepalive 10 120
cipher AES-256-GCM
persist-key
persist-tun
status /etc/openvpn/openvpn-status.log
verb 3
crl-verify $CONF_PKI/crl.pem
client-config-dir /etc/openvpn/server/ccd
ccd-exclusive
duplicate-cn
management 127.0.0.1 7505
script-security 2
client-disconnect /etc/openvpn/tarvo-session-end
CONF
  # Over UDP the replies leave from the address the client reached, on a host with several.
  [[ $protocol != udp ]] || printf '%s\n' explicit-exit-notify multihome
}

# client_common <protocol> <address> <port>
client_common() {
  cat <<CONF
client
dev tun
proto $1
remote $2 $3
resolv-retry infinite
nobind
persist-key
persist-tun
remote-cert-tls server
auth SHA512
cipher AES-256-GCM
ignore-unknown-option block-outside-dns
verb 3
CONF
}

# nat_unit <ipv6 y|n>: a oneshot unit that adds the clients' NAT and forwarding rules when it
# starts and takes them away when it stops.
nat_unit() {
  local rules=() rule
  local v4 v6
  v4=$(command -v iptables || echo /usr/sbin/iptables)
  v6=$(command -v ip6tables || echo /usr/sbin/ip6tables)
  rules+=("$v4 -t nat %s POSTROUTING -s $CLIENT_RANGE ! -d $CLIENT_RANGE -j MASQUERADE")
  rules+=("$v4 %s FORWARD -s $CLIENT_RANGE -j ACCEPT")
  rules+=("$v4 %s FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT")
  if [[ $1 == y ]]; then
    rules+=("$v6 -t nat %s POSTROUTING -s $CLIENT_RANGE6 ! -d $CLIENT_RANGE6 -j MASQUERADE")
    rules+=("$v6 %s FORWARD -s $CLIENT_RANGE6 -j ACCEPT")
    rules+=("$v6 %s FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT")
  fi
  printf '%s\n' "[Unit]" "Description=NAT and forwarding of the OpenVPN clients" \
    "Before=network.target" "" "[Service]" "Type=oneshot" "RemainAfterExit=yes"
  for rule in "${rules[@]}"; do
    # shellcheck disable=SC2059
    printf "ExecStart=$rule\n" "$([[ $rule == *POSTROUTING* ]] && echo -A || echo -I)"
  done
  for rule in "${rules[@]}"; do
    # shellcheck disable=SC2059
    printf "ExecStop=$rule\n" -D
  done
  printf '%s\n' "" "[Install]" "WantedBy=multi-user.target"
}

enable_forwarding() {
  local ipv6=$1
  {
    echo "net.ipv4.ip_forward=1"
    [[ $ipv6 != y ]] || echo "net.ipv6.conf.all.forwarding=1"
  } | write_file "$SYSCTL_FILE" 0644
  sysctl -q -w net.ipv4.ip_forward=1 || return 1
  [[ $ipv6 != y ]] || sysctl -q -w net.ipv6.conf.all.forwarding=1
}

install_server() {
  local ipv6 protocol port dns name go
  ask ipv6 "Give the clients IPv6 too? (y/n)" n is_yes_no
  ask protocol "Protocol: 1) UDP 2) TCP" 1 is_protocol_choice
  ask port "Port" 1194 is_port
  ask dns "DNS: 1) this machine's resolvers 2) Google 3) Cloudflare 4) OpenDNS 5) Quad9" 1 \
    is_dns_choice
  ask name "Name of the first client" client is_client_name
  ask go "Install the OpenVPN server now? (y/n)" y is_anything
  [[ $go =~ ^[yY]$ ]] || die "installation aborted"
  ipv6=${ipv6,,}
  [[ $protocol == 1 ]] && protocol=udp || protocol=tcp
  port=$((10#$port))
  local servers address
  mapfile -t servers < <(dns_servers "$dns")

  install_packages openvpn easy-rsa openssl iptables ca-certificates
  command -v openvpn >/dev/null || die "openvpn is not installed"
  [[ -x /usr/share/easy-rsa/easyrsa || -x $EASYRSA_DIR/easyrsa ]] || die "easy-rsa is not installed"
  address=$(public_address)

  mkdir -p "$SERVER_DIR"
  make_pki
  server_conf "$protocol" "$port" "$ipv6" "${servers[@]}" | write_file "$SERVER_DIR/server.conf" 0644
  # OpenVPN does not start without the client-disconnect script it names: until the panel (or
  # the node's agent) puts its session end hook there at its start, one that does nothing.
  if [[ ! -e $ROOT/etc/openvpn/tarvo-session-end ]]; then
    printf '#!/bin/sh\n# The panel puts its session end hook here.\nexit 0\n' |
      write_file "$ROOT/etc/openvpn/tarvo-session-end" 0755
  fi
  client_common "$protocol" "$address" "$port" | write_file "$CLIENT_COMMON" 0644
  mkdir -p "$SERVER_DIR/ccd"
  chmod 0755 "$SERVER_DIR/ccd"
  # Forwarding or a service that does not start leaves a configured server whose clients can
  # still be made: the first client is made all the same, and the run ends with the failure
  # afterwards.
  local started=1
  enable_forwarding "$ipv6" || started=""

  # The old rules go with the old unit before the new one is written.
  if [[ -f $UNIT_DIR/$NAT_UNIT ]]; then systemctl stop "$NAT_UNIT" || true; fi
  nat_unit "$ipv6" | write_file "$UNIT_DIR/$NAT_UNIT" 0644
  systemctl daemon-reload || started=""
  systemctl enable --now "$NAT_UNIT" || started=""
  systemctl enable openvpn-server@server.service || started=""
  systemctl restart openvpn-server@server.service || started=""

  if [[ -e $PKI_DIR/issued/$name.crt ]]; then
    echo "The first client \"$name\" exists already"
  else
    add_client "$name"
    # The server admits only the clients that have a file here.
    : >"$SERVER_DIR/ccd/$name"
    chmod 0644 "$SERVER_DIR/ccd/$name"
  fi
  [[ -n $started ]] ||
    die "the OpenVPN server is set up, but forwarding or its service could not be started (see above)"
  echo "OpenVPN server installed: $protocol port $port, clients reach it at $address"
}

uninstall_server() {
  local confirm=$1
  if [[ $confirm != -y ]]; then
    local answer=""
    read -r -p "Remove the OpenVPN server and its PKI? [y/N]: " answer || true
    [[ $answer =~ ^[yY]$ ]] || die "removal aborted"
  fi
  # The main unit and the unit of every port instance.
  local conf units=(openvpn-server@server.service) unit
  for conf in "$SERVER_DIR"/*.conf; do
    unit="openvpn-server@$(basename "$conf" .conf).service"
    [[ -f $conf && $unit != "${units[0]}" ]] && units+=("$unit")
  done
  for unit in "${units[@]}"; do systemctl disable --now "$unit" || true; done
  if [[ -f $UNIT_DIR/$NAT_UNIT ]]; then
    systemctl disable --now "$NAT_UNIT" || true
    rm -f "$UNIT_DIR/$NAT_UNIT"
  fi
  systemctl daemon-reload || true
  rm -f "$SYSCTL_FILE"
  rm -rf "$ROOT/etc/openvpn"
  echo "OpenVPN server removed"
}

case "${1:-}" in
  --addclient)
    [[ $# -eq 2 ]] || usage
    add_client "$2"
    ;;
  --newrequest)
    [[ $# -eq 2 ]] || usage
    new_request "$2"
    ;;
  --signclient)
    [[ $# -eq 2 ]] || usage
    sign_client "$2"
    ;;
  --revokeclient)
    [[ $# -eq 2 || ($# -eq 3 && $3 == -y) ]] || usage
    revoke_client "$2" "${3:-}"
    ;;
  --uninstall)
    [[ $# -eq 1 || ($# -eq 2 && $2 == -y) ]] || usage
    uninstall_server "${2:-}"
    ;;
  "")
    [[ $# -eq 0 ]] || usage
    install_server
    ;;
  *)
    usage
    ;;
esac
