// A throw-away OpenVPN server set-up under a page test's root, so that user creation runs for
// real: the repository's client script at /root/openvpn.sh, a copy of the packaged easy-rsa with
// a fresh EC PKI (CA and CRL), the tls-crypt key and client-common.txt.
"use strict";
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const EASY_RSA = "/usr/share/easy-rsa";
const CLIENT_COMMON = "client\ndev tun\nproto udp\nremote vpn.example.test 1194\nnobind\n" +
  "persist-key\nremote-cert-tls server\nverb 3";

function makeOpenVpnServer(panel) {
  const server = panel.sys("/etc/openvpn/server");
  const easyrsaDir = path.join(server, "easy-rsa");
  const pki = path.join(easyrsaDir, "pki");
  fs.mkdirSync(server, { recursive: true });
  fs.cpSync(EASY_RSA, easyrsaDir, { recursive: true });
  const run = (program, args) => execFileSync(program, args, {
    cwd: easyrsaDir, stdio: "pipe", timeout: 120000,
    env: { ...process.env, EASYRSA_BATCH: "1", EASYRSA_PKI: pki },
  });
  const easyrsa = path.join(easyrsaDir, "easyrsa");
  run(easyrsa, ["init-pki"]);
  fs.writeFileSync(path.join(pki, "vars"), "set_var EASYRSA_ALGO ec\nset_var EASYRSA_CURVE prime256v1\n");
  run(easyrsa, ["--req-cn=Test CA", "build-ca", "nopass"]);
  run(easyrsa, ["gen-crl"]);
  fs.copyFileSync(path.join(pki, "crl.pem"), path.join(server, "crl.pem"));
  run("openvpn", ["--genkey", "secret", path.join(server, "tc.key")]);
  fs.writeFileSync(path.join(server, "client-common.txt"), CLIENT_COMMON);
  const script = panel.sys("/root/openvpn.sh");
  fs.copyFileSync(path.join(__dirname, "..", "..", "scripts", "openvpn.sh"), script);
  fs.chmodSync(script, 0o700);
}

module.exports = { makeOpenVpnServer };
