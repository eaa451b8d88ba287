#!/usr/bin/env bash
# Sets up the panel's sing-box service on this machine around a sing-box program that is already
# installed (Debian has no package of it and nothing is downloaded here).
#
#   install_singbox.sh
#
# No arguments. The program is /usr/local/bin/tarvo-singbox, else `sing-box` on PATH, which is
# then linked as /usr/local/bin/tarvo-singbox; with neither the run ends with status 1 and
# changes nothing. It keeps /etc/tarvo-singbox/config.json (0600; the panel and the node agent
# write its inbounds) or, when missing, writes one with no inbounds, a direct outbound and the
# Clash API on 127.0.0.1:9190 with a random secret; checks it with `sing-box check`; writes the
# unit tarvo-singbox.service (reload by SIGHUP) and enables and restarts it. Exit status 0 on
# success, 1 on failure; running it again is safe. When TARVO_ROOT is set, every absolute path
# it writes lies under it.
set -euo pipefail
umask 077

ROOT="${TARVO_ROOT:-}"
ROOT="${ROOT%/}"
BINARY=/usr/local/bin/tarvo-singbox
CONFIG_DIR="$ROOT/etc/tarvo-singbox"
CONFIG="$CONFIG_DIR/config.json"
UNIT="$ROOT/etc/systemd/system/tarvo-singbox.service"

die() {
  echo "install_singbox.sh: $*" >&2
  exit 1
}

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

program="$ROOT$BINARY"
if [[ ! -x $program ]]; then
  found=$(command -v sing-box || true)
  [[ -n $found ]] || die "no sing-box program on this machine ($BINARY or sing-box on PATH)"
  mkdir -p "$(dirname "$program")"
  ln -sfn "$found" "$program"
fi
"$program" version >/dev/null 2>&1 || die "$program does not run"

if [[ ! -e $CONFIG ]]; then
  secret=$(openssl rand -hex 16 2>/dev/null || od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  [[ -n $secret ]] || die "cannot make the API secret"
  write_file "$CONFIG" 0600 <<CONF
{
  "log": {
    "level": "warn",
    "timestamp": true
  },
  "inbounds": [],
  "outbounds": [
    {
      "type": "direct",
      "tag": "direct"
    }
  ],
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:9190",
      "secret": "$secret"
    }
  }
}
CONF
fi
chmod 0700 "$CONFIG_DIR"
mkdir -p "$ROOT/var/log/tarvo-singbox"
if ! log=$("$program" check -c "$CONFIG" 2>&1); then
  echo "$log" >&2
  die "sing-box does not accept $CONFIG"
fi

write_file "$UNIT" 0644 <<UNIT
[Unit]
Description=sing-box server of the panel
After=network-online.target
Wants=network-online.target

[Service]
ExecStart=$BINARY run -c /etc/tarvo-singbox/config.json
ExecReload=/bin/kill -HUP \$MAINPID
Restart=on-failure
RestartSec=5
LimitNOFILE=1048576

[Install]
WantedBy=multi-user.target
UNIT
systemctl daemon-reload
systemctl enable tarvo-singbox.service
systemctl restart tarvo-singbox.service
echo "sing-box service installed: $BINARY"
