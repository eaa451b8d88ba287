#!/bin/bash
# Runs in fresh network and mount namespaces: an ocserv on a veth pair, and openconnect in a
# network namespace of its own on the other end, logging in as carol. Everything lives in the
# folder $1; the run ends once $1/stop appears (or after a minute).
set -u
dir=$1
mount -t tmpfs none /run
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 10.99.0.1/24 dev v0
ip link set v0 up
ocserv -f -c "$dir/ocserv.conf" >"$dir/ocserv.log" 2>&1 &
server=$!
unshare -n sh -c 'echo $$ > "$1/client.pid"; exec sleep 60' sh "$dir" &
holder=$!
for _ in $(seq 50); do [ -s "$dir/client.pid" ] && break; sleep 0.1; done
client_ns=$(cat "$dir/client.pid")
ip link set v1 netns "$client_ns"
nsenter -t "$client_ns" -n sh -c 'ip link set lo up; ip addr add 10.99.0.2/24 dev v1; ip link set v1 up'
pin=$(openssl x509 -in "$dir/cert.pem" -noout -pubkey | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64)
echo secret | nsenter -t "$client_ns" -n openconnect --protocol=anyconnect -u carol \
  --passwd-on-stdin --servercert "pin-sha256:$pin" --script=/bin/true 10.99.0.1:4443 \
  >"$dir/client.log" 2>&1 &
client=$!
for _ in $(seq 600); do [ -e "$dir/stop" ] && break; sleep 0.1; done
kill "$client" "$server" "$holder" 2>/dev/null
wait
