# The panel's files on the main server, as the trial (scripts/run) and the server set-up
# (scripts/install) lay them out. Sourced by both; every path lies under $TARVO_ROOT when it is
# set, as for the panel.

# The OpenVPN client script that the panel runs for new and revoked users, and the installers
# that new-node provisioning copies to the nodes, in /root.
TARVO_ROOT_SCRIPTS=(openvpn.sh install_l2tp.sh install_cisco.sh install_wireguard.sh
  install_singbox.sh)

# Folders the panel writes into on the main server, with their modes: its own data (private),
# the sing-box configuration and log, the log rotation and firewall rule folders, the units.
TARVO_FOLDERS=(
  /root:0700 /root/instance:0700 /root/backups:0700 /root/ovpnfiles:0700 /root/wg1files:0700
  /etc/tarvo-singbox:0700 /var/log/tarvo-singbox:0755 /etc/logrotate.d:0755
  /etc/ssl/tarvocore:0700 /etc/wireguard:0700 /etc/iptables:0755 /etc/systemd/system:0755
)

# tarvo_path <system path>: the path as this run reaches it.
tarvo_path() {
  local root="${TARVO_ROOT:-}"
  echo "${root%/}$1"
}

# tarvo_lay_out <source tree>: the folders (created when missing; a folder that exists keeps its
# mode) and the scripts of /root (put in place when missing or changed).
tarvo_lay_out() {
  local top=$1 entry dir mode script
  for entry in "${TARVO_FOLDERS[@]}"; do
    dir=$(tarvo_path "${entry%:*}")
    mode=${entry##*:}
    [ -d "$dir" ] || install -d -m "$mode" "$dir"
  done
  chmod 0700 "$(tarvo_path /root)"
  for script in "${TARVO_ROOT_SCRIPTS[@]}"; do
    if ! cmp -s "$top/scripts/$script" "$(tarvo_path "/root/$script")"; then
      install -m 0700 "$top/scripts/$script" "$(tarvo_path "/root/$script")"
    fi
  done
}

# tarvo_openvpn_ready: whether the main OpenVPN server is set up (its client template exists,
# which every new user's profile is made from).
tarvo_openvpn_ready() {
  [ -f "$(tarvo_path /etc/openvpn/server/client-common.txt)" ]
}

# tarvo_openvpn_kept: when the main server has an OpenVPN server of its own (server.conf) but no
# client template, says what is missing and how to make it, and succeeds: that server.conf is
# never replaced by openvpn.sh's defaults. Fails (silently) when there is no server.conf.
tarvo_openvpn_kept() {
  local conf common
  conf=$(tarvo_path /etc/openvpn/server/server.conf)
  common=$(tarvo_path /etc/openvpn/server/client-common.txt)
  [ -f "$conf" ] || return 1
  echo "⚠️ $conf is there but $common is not: the OpenVPN server is kept as it is" \
    "(nothing was written), and adding users fails until the client template is there."
  echo "   Write $common with the client side of that server (\"client\", \"dev tun\"," \
    "its \"proto\", \"remote <this server's address> <port>\", its \"auth\" and" \
    "\"cipher\", \"remote-cert-tls server\"), which every user's profile starts with;" \
    "or move server.conf away and run again to set up the server with openvpn.sh."
}

# tarvo_set_up_openvpn: the main OpenVPN server from openvpn.sh's default answers (IPv4 only, UDP
# port 1194, this machine's resolvers, first client "client"). Its output goes to standard
# error; the status is openvpn.sh's.
tarvo_set_up_openvpn() {
  printf '\n\n\n\n\n\n' | "$(tarvo_path /root/openvpn.sh)" >&2
}

# tarvo_instance_template: the template that the panel makes the configuration of every extra
# OpenVPN port from (template.conf in its working folder, /root), written once from the main
# server's server.conf: its port, protocol and subnets become the placeholders that the panel
# fills in for each port ({PUBLIC_PORT}, {PROTOCOL}, {SUBNET}, {SUBNET_IPV6}); its status, log and
# address pool files get names of their own for each port (the name with -{PUBLIC_PORT}-{PROTOCOL}
# before its extension), and a port logs to /var/log/openvpn/server-{PUBLIC_PORT}-{PROTOCOL}.log
# when server.conf names no log; its management and explicit-exit-notify lines go (the panel
# writes them for each port). Every other line stays as it is: the DNS servers it pushes,
# multihome, its keys. A template.conf that is there is kept; without server.conf none is made.
tarvo_instance_template() {
  local template conf
  template=$(tarvo_path /root/template.conf)
  conf=$(tarvo_path /etc/openvpn/server/server.conf)
  [ ! -e "$template" ] && [ -f "$conf" ] || return 0
  awk '
    # The file of one port: the suffix before the extension of the last part of the path.
    function own(path,   slash, dot) {
      slash = match(path, /[^\/]*$/)
      dot = match(substr(path, slash), /\.[^.]*$/)
      if (dot <= 1) return path "-{PUBLIC_PORT}-{PROTOCOL}"
      return substr(path, 1, slash + dot - 2) "-{PUBLIC_PORT}-{PROTOCOL}" \
        substr(path, slash + dot - 1)
    }
    # The words of the line from the nth on.
    function rest(n,   i, out) {
      out = ""
      for (i = n; i <= NF; i++) out = out " " $i
      return out
    }
    BEGIN {
      print "# The configuration of every extra OpenVPN port: the panel fills in its port,"
      print "# protocol and subnets and adds its management console. Made from server.conf;"
      print "# yours to change."
    }
    $1 == "port" { print "port {PUBLIC_PORT}"; next }
    $1 == "proto" { print "proto {PROTOCOL}"; next }
    $1 == "server" { print "server {SUBNET}" (NF >= 3 ? rest(3) : " 255.255.255.0"); next }
    $1 == "server-ipv6" {
      length_of = ($2 ~ /\/[0-9]+$/) ? substr($2, index($2, "/")) : "/64"
      print "server-ipv6 {SUBNET_IPV6}" length_of
      next
    }
    $1 == "status" || $1 == "log" || $1 == "log-append" || $1 == "ifconfig-pool-persist" {
      if ($1 ~ /^log/) logged = 1
      print $1 " " own($2) rest(3)
      next
    }
    $1 == "management" || $1 == "explicit-exit-notify" { next }
    { print }
    END {
      if (!logged) print "log /var/log/openvpn/server-{PUBLIC_PORT}-{PROTOCOL}.log"
    }
  ' "$conf" >"$template.new" || {
    rm -f "$template.new"
    echo "⚠️ $template could not be written from $conf: extra OpenVPN ports use the panel's" \
      "minimal configuration." >&2
    return 0
  }
  chmod 0644 "$template.new"
  mv -f "$template.new" "$template"
  echo "Wrote $template, the configuration of extra OpenVPN ports, from $conf."
}
