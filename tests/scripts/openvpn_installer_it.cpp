// openvpn.sh as a node installer: the six answers of new-node provisioning on standard input, a
// second run over the installed server, the client commands on it, refused answers, and the
// removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripts/installer_fixture.hpp"
#include "support/tools.hpp"

namespace tarvo::testing {
namespace {

constexpr const char* kServerDir = "/etc/openvpn/server";
constexpr const char* kPki = "/etc/openvpn/server/easy-rsa/pki";
// What new-node provisioning sends: no IPv6, TCP, port 2233, Google's DNS, client admini, go.
constexpr const char* kProvisionRun =
    "bash /root/openvpn.sh <<ANSWERS\nn\n2\n2233\n2\nadmini\ny\nANSWERS";

std::string answered(const std::string& answers) {
  return "bash /root/openvpn.sh <<'ANSWERS'\n" + answers + "ANSWERS";
}

// The PEM text of a certificate file from its BEGIN line on.
std::string pem_of(const std::string& text) {
  std::size_t at = text.find("-----BEGIN CERTIFICATE-----");
  return at == std::string::npos ? "" : text.substr(at);
}

class OpenvpnInstallerTest : public InstallerTest {
 protected:
  void SetUp() override {
    if (!on_path("openvpn") || !on_path("/usr/share/easy-rsa/easyrsa"))
      GTEST_SKIP() << "openvpn or easy-rsa is not installed";
    ASSERT_NO_FATAL_FAILURE(copy_script("openvpn.sh"));
  }
  std::string pki(const std::string& file) { return local(std::string(kPki) + "/" + file); }
  bool verifies(const std::string& cert) {
    auto out = tool_output({"openssl", "verify", "-CAfile", pki("ca.crt"), pki(cert)});
    return out && has(*out, ": OK");
  }
  std::string crl_text() {
    return tool_output({"openssl", "crl", "-noout", "-text", "-in",
                        local(std::string(kServerDir) + "/crl.pem")})
        .value_or("");
  }
};

TEST_F(OpenvpnInstallerTest, InstallsFromTheProvisioningAnswersAndKeepsThePkiOnASecondRun) {
  nodes::SshResult r = run(kProvisionRun);
  ASSERT_TRUE(r.success) << r.error;

  const std::string conf = text(std::string(kServerDir) + "/server.conf");
  for (const char* line :
       {"port 2233\n", "proto tcp\n", "management 127.0.0.1 7505\n",
        "crl-verify /etc/openvpn/server/easy-rsa/pki/crl.pem\n",
        "tls-crypt /etc/openvpn/server/tc.key\n", "dh /etc/openvpn/server/easy-rsa/pki/dh.pem\n",
        "push \"dhcp-option DNS 8.8.8.8\"\n", "client-config-dir /etc/openvpn/server/ccd\n"}) {
    EXPECT_TRUE(has(conf, line)) << line << conf;
  }
  EXPECT_FALSE(has(conf, "explicit-exit-notify")) << conf;
  EXPECT_FALSE(has(conf, "multihome")) << conf;
  EXPECT_FALSE(has(conf, "server-ipv6")) << conf;
  const std::string common = text(std::string(kServerDir) + "/client-common.txt");
  EXPECT_TRUE(has(common, "\nremote " + host_.address() + " 2233\n")) << common;
  EXPECT_TRUE(has(common, "\nproto tcp\n")) << common;

  // The PKI: a CA, the server's certificate under it, an empty revocation list in both places,
  // the DH group and one tls-crypt key under both names.
  EXPECT_TRUE(verifies("issued/server.crt"));
  EXPECT_TRUE(verifies("issued/admini.crt"));
  EXPECT_TRUE(has(crl_text(), "No Revoked Certificates")) << crl_text();
  EXPECT_EQ(text(std::string(kPki) + "/crl.pem"), text(std::string(kServerDir) + "/crl.pem"));
  EXPECT_TRUE(text(std::string(kPki) + "/dh.pem").starts_with("-----BEGIN DH PARAMETERS-----"));
  const std::string tls_key = text(std::string(kServerDir) + "/tc.key");
  EXPECT_TRUE(has(tls_key, "-----BEGIN OpenVPN Static key V1-----"));
  EXPECT_EQ(text(std::string(kPki) + "/ta.key"), tls_key);
  EXPECT_EQ(host_.written_mode(std::string(kServerDir) + "/tc.key"), 0600);

  // The first client: its profile with the certificate and the key inline, and its client file.
  const std::string profile = text("/root/admini.ovpn");
  EXPECT_TRUE(profile.starts_with(common)) << profile;
  EXPECT_TRUE(has(profile, "<cert>\n" + pem_of(text(std::string(kPki) + "/issued/admini.crt"))));
  EXPECT_TRUE(has(profile, "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----"));
  EXPECT_EQ(host_.written("/etc/openvpn/server/ccd/admini"), "");

  // Forwarding in the node's own namespace, for now and for the next boot.
  EXPECT_EQ(run("cat /proc/sys/net/ipv4/ip_forward").output, "1");
  EXPECT_EQ(text("/etc/sysctl.d/99-tarvo-openvpn.conf"), "net.ipv4.ip_forward=1\n");
  const std::string nat = text("/etc/systemd/system/tarvo-openvpn-nat.service");
  EXPECT_TRUE(has(nat,
                  "ExecStart=/usr/sbin/iptables -t nat -A POSTROUTING -s 10.8.0.0/16 ! -d "
                  "10.8.0.0/16 -j MASQUERADE\n"))
      << nat;
  EXPECT_TRUE(has(nat,
                  "ExecStop=/usr/sbin/iptables -t nat -D POSTROUTING -s 10.8.0.0/16 ! -d "
                  "10.8.0.0/16 -j MASQUERADE\n"))
      << nat;

  EXPECT_EQ(calls("apt-get"),
            (std::vector<std::string>{
                "apt-get update -q",
                "apt-get install -y -q openvpn easy-rsa openssl iptables ca-certificates"}));
  EXPECT_EQ(calls("systemctl"), (std::vector<std::string>{
                                    "systemctl daemon-reload",
                                    "systemctl enable --now tarvo-openvpn-nat.service",
                                    "systemctl enable openvpn-server@server.service",
                                    "systemctl restart openvpn-server@server.service",
                                }));

  // Again, with other answers: the configuration follows them, the PKI and the client stay.
  const std::string ca = text(std::string(kPki) + "/ca.crt");
  const std::string server_cert = text(std::string(kPki) + "/issued/server.crt");
  host_.standins().clear_calls();
  r = run(answered("y\n1\n1194\n3\nadmini\ny\n"));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_TRUE(has(r.output, "The first client \"admini\" exists already")) << r.output;
  EXPECT_EQ(text(std::string(kPki) + "/ca.crt"), ca);
  EXPECT_EQ(text(std::string(kPki) + "/issued/server.crt"), server_cert);
  EXPECT_EQ(text(std::string(kServerDir) + "/tc.key"), tls_key);
  EXPECT_EQ(text("/root/admini.ovpn"), profile);
  const std::string conf2 = text(std::string(kServerDir) + "/server.conf");
  for (const char* line : {"port 1194\n", "proto udp\n", "explicit-exit-notify\n", "\nmultihome\n",
                           "server-ipv6 fddd:1194:1194:1194::/64\n",
                           "push \"dhcp-option DNS 1.1.1.1\"\n", "management 127.0.0.1 7505\n"}) {
    EXPECT_TRUE(has(conf2, line)) << line << conf2;
  }
  EXPECT_TRUE(has(text("/etc/systemd/system/tarvo-openvpn-nat.service"),
                  "ExecStop=/usr/sbin/ip6tables -t nat -D POSTROUTING -s "
                  "fddd:1194:1194:1194::/64"));
  // The rules of the old unit go before the new unit is written.
  ASSERT_FALSE(calls("systemctl").empty());
  EXPECT_EQ(calls("systemctl").front(), "systemctl stop tarvo-openvpn-nat.service");
}

TEST_F(OpenvpnInstallerTest, ClientCommandsWorkOnTheInstalledServerAndUninstallRemovesIt) {
  ASSERT_TRUE(run(kProvisionRun).success);
  ASSERT_TRUE(run("bash /root/openvpn.sh --addclient bob").success);
  EXPECT_TRUE(verifies("issued/bob.crt"));
  EXPECT_TRUE(has(text("/root/bob.ovpn"), "\nremote " + host_.address() + " 2233\n"));
  ASSERT_TRUE(run("bash /root/openvpn.sh --revokeclient bob -y").success);
  EXPECT_TRUE(has(crl_text(), "Serial Number:")) << crl_text();

  // A port instance beside the main server, so that its unit goes too.
  ASSERT_TRUE(
      run("cp /etc/openvpn/server/server.conf /etc/openvpn/server/server-1195-udp.conf").success);
  host_.standins().clear_calls();
  nodes::SshResult r = run("bash /root/openvpn.sh --uninstall -y");
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_FALSE(on_node("/etc/openvpn"));
  EXPECT_FALSE(on_node("/etc/systemd/system/tarvo-openvpn-nat.service"));
  EXPECT_FALSE(on_node("/etc/sysctl.d/99-tarvo-openvpn.conf"));
  EXPECT_EQ(calls("systemctl"),
            (std::vector<std::string>{
                "systemctl disable --now openvpn-server@server.service",
                "systemctl disable --now openvpn-server@server-1195-udp.service",
                "systemctl disable --now tarvo-openvpn-nat.service",
                "systemctl daemon-reload",
            }));
  // The profiles of the clients are left to the operator.
  EXPECT_TRUE(on_node("/root/admini.ovpn"));

  // Without -y it asks; anything but y keeps the server.
  ASSERT_TRUE(run(kProvisionRun).success);
  r = run("echo n | bash /root/openvpn.sh --uninstall");
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(on_node("/etc/openvpn/server/server.conf"));
}

TEST_F(OpenvpnInstallerTest, RefusedOrMissingAnswersEndTheRunBeforeAnythingChanges) {
  struct Case {
    std::string answers;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Answers that do not fit are asked again; the last one says no.
      {"maybe\nn\n9\n2\n0\n70000\n2233\n6\n2\n../etc\nadmini\nn\n", "installation aborted"},
      {"n\n1\n1194\n1\n-x\n", "no answer to: Name of the first client"},
      {"n\n2\n", "no answer to: Port"},
      {"", "no answer to: Give the clients IPv6 too?"},
  };
  for (const Case& c : cases) {
    nodes::SshResult r = run(answered(c.answers));
    EXPECT_FALSE(r.success) << c.answers;
    EXPECT_TRUE(has(r.error, "exit 1")) << r.error;
    EXPECT_TRUE(has(r.error, c.error)) << c.answers << ": " << r.error;
  }
  EXPECT_FALSE(host_.written("/etc/openvpn/server/server.conf"));
  EXPECT_FALSE(on_node("/root/admini.ovpn"));
  EXPECT_TRUE(calls("apt-get").empty());
  EXPECT_TRUE(calls("systemctl").empty());
}

}  // namespace
}  // namespace tarvo::testing
