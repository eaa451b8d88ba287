#!/usr/bin/env bash
# OpenVPN clients of this server, from the server's easy-rsa PKI:
#   openvpn.sh --addclient <name>         issues a client certificate and writes /root/<name>.ovpn
#                                         (client-common.txt with the CA, the certificate, the key
#                                         and the tls-crypt or tls-auth key inline)
#   openvpn.sh --revokeclient <name> [-y] revokes the client's certificate and renews crl.pem
#                                         (asks first unless -y is given)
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
  echo "usage: openvpn.sh --addclient <name> | --newrequest <name> | --signclient <name> |" \
    "--revokeclient <name> [-y]" >&2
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
  [[ -f $CLIENT_COMMON ]] || die "missing $CLIENT_COMMON"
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
  echo "client $name added: $PROFILE_DIR/$name.ovpn"
}

add_client() {
  new_request "$1"
  sign_client "$1"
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
  local log
  if ! log=$(easyrsa revoke "$name" 2>&1); then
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
  echo "client $name revoked"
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
  *)
    usage
    ;;
esac
