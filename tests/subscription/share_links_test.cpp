// The share link of every inbound type as exact text: query order, transport, TLS and REALITY
// parameters, the encodings of remark, credential and query, and the vmess JSON.
#include "subscription/share_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.hpp"

namespace tarvo::subscription {
namespace {

core::SingboxInbound inbound(const std::string& type, const std::string& transport = "",
                             const std::string& security = "none") {
  core::SingboxInbound row;
  row.type = type;
  if (!transport.empty()) row.transport = transport;
  row.security = security;
  return row;
}

struct Case {
  const char* what;
  core::SingboxInbound inbound;
  std::string credential;
  std::string port;
  std::string remark;
  std::string link;
};

void expect_links(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(build_share_link(c.inbound, c.credential, "h.example", c.port, c.remark), c.link)
        << c.what;
  }
}

TEST(ShareLinks, Vless) {
  core::SingboxInbound reality = inbound("vless", "tcp", "reality");
  reality.reality_server_name = "www.example.com";
  reality.reality_public_key = "PBK";
  reality.reality_short_ids = " ab12 , cd34";
  reality.flow = "xtls-rprx-vision";
  core::SingboxInbound bare_reality = inbound("vless", "", "reality");
  bare_reality.reality_short_ids = " , ,";
  core::SingboxInbound ws_tls = inbound("vless", "ws", "tls");
  ws_tls.transport_path = "/ws";
  core::SingboxInbound grpc = inbound("vless", "grpc", "");
  grpc.transport_path = "svc";
  grpc.flow = "xtls-rprx-vision";
  core::SingboxInbound other = inbound("vless", "httpupgrade", "none");
  other.transport_path = "/up";
  expect_links({
      {"reality, flow last", reality, "UUID", "443", "alice-Main VLESS",
       "vless://UUID@h.example:443?type=tcp&security=reality&sni=www.example.com&pbk=PBK&sid=ab12"
       "&fp=chrome&flow=xtls-rprx-vision#alice-Main%20VLESS"},
      {"reality without name, key or short id", bare_reality, "UUID", "443", "a",
       "vless://UUID@h.example:443?type=tcp&security=reality&sni=h.example&pbk=&fp=chrome#a"},
      {"ws with path over tls", ws_tls, "UUID", "8443", "a",
       "vless://UUID@h.example:8443?type=ws&path=%2Fws&host=h.example&security=tls"
       "&sni=h.example#a"},
      {"ws without path", inbound("vless", "ws"), "UUID", "80", "a",
       "vless://UUID@h.example:80?type=ws&security=none#a"},
      {"grpc never carries flow", grpc, "UUID", "2053", "a",
       "vless://UUID@h.example:2053?type=grpc&serviceName=svc&security=none#a"},
      {"other transport by name only", other, "UUID", "80", "a",
       "vless://UUID@h.example:80?type=httpupgrade&security=none#a"},
      {"remark encoding", inbound("vless"), "UUID", "443", "\u0639\u0644\u06cc/x y~%|",
       "vless://UUID@h.example:443?type=tcp&security=none"
       "#%D8%B9%D9%84%DB%8C/x%20y~%25%7C"},
  });
}

TEST(ShareLinks, VmessCarriesItsJson) {
  core::SingboxInbound ws_reality = inbound("vmess", "ws", "reality");
  ws_reality.reality_server_name = "www.example.com";
  core::SingboxInbound grpc_tls = inbound("vmess", "grpc", "tls");
  grpc_tls.transport_path = "svc";
  core::SingboxInbound reality_unnamed = inbound("vmess", "tcp", "reality");
  reality_unnamed.transport_path = "/ignored";
  struct VmessCase {
    const char* what;
    core::SingboxInbound inbound;
    std::string port;
    std::string remark;
    std::string json;
  };
  const std::vector<VmessCase> cases = {
      {"tcp without security", inbound("vmess"), "443", "alice-VM",
       R"({"v": "2", "ps": "alice-VM", "add": "h.example", "port": "443", "id": "UUID", )"
       R"("aid": "0", "scy": "auto", "net": "tcp", "type": "none", "host": "", "path": "", )"
       R"("tls": "", "sni": ""})"},
      {"ws without path over reality", ws_reality, "443", "alice-VM",
       R"({"v": "2", "ps": "alice-VM", "add": "h.example", "port": "443", "id": "UUID", )"
       R"("aid": "0", "scy": "auto", "net": "ws", "type": "none", "host": "h.example", )"
       R"("path": null, "tls": "tls", "sni": "www.example.com"})"},
      {"grpc over tls, remark JSON-escaped", grpc_tls, "2053", "\u0639\u0644\u06cc x/",
       R"({"v": "2", "ps": "\u0639\u0644\u06cc x/", "add": "h.example", "port": "2053", )"
       R"("id": "UUID", "aid": "0", "scy": "auto", "net": "grpc", "type": "none", "host": "", )"
       R"("path": "svc", "tls": "tls", "sni": "h.example"})"},
      {"reality without a server name", reality_unnamed, "443", "a",
       R"({"v": "2", "ps": "a", "add": "h.example", "port": "443", "id": "UUID", "aid": "0", )"
       R"("scy": "auto", "net": "tcp", "type": "none", "host": "", "path": "", "tls": "tls", )"
       R"("sni": null})"},
  };
  for (const VmessCase& c : cases) {
    EXPECT_EQ(build_share_link(c.inbound, "UUID", "h.example", c.port, c.remark),
              "vmess://" + crypto::b64encode(c.json))
        << c.what;
  }
}

TEST(ShareLinks, Trojan) {
  core::SingboxInbound ws_tls = inbound("trojan", "ws", "tls");
  ws_tls.transport_path = "/t";
  core::SingboxInbound reality = inbound("trojan", "", "reality");
  reality.reality_server_name = "www.example.com";
  reality.reality_public_key = "PBK";
  reality.reality_short_ids = "ab12";
  reality.flow = "xtls-rprx-vision";
  expect_links({
      {"no security still names the host", inbound("trojan"), "a+b/c=", "443", "a",
       "trojan://a%2Bb%2Fc%3D@h.example:443?type=tcp&security=none&sni=h.example#a"},
      {"ws with path over tls", ws_tls, "pw", "443", "a",
       "trojan://pw@h.example:443?type=ws&path=%2Ft&host=h.example&security=tls"
       "&sni=h.example#a"},
      {"ws without path", inbound("trojan", "ws", "tls"), "pw", "443", "a",
       "trojan://pw@h.example:443?type=ws&security=tls&sni=h.example#a"},
      {"reality, never a flow", reality, "pw", "443", "a",
       "trojan://pw@h.example:443?type=tcp&security=reality&sni=www.example.com&pbk=PBK"
       "&sid=ab12&fp=chrome#a"},
  });
}

TEST(ShareLinks, ShadowsocksHysteria2AndOthers) {
  core::SingboxInbound keyed = inbound("shadowsocks");
  keyed.ss_server_key = "SK==";
  core::SingboxInbound verified = inbound("hysteria2", "", "tls");
  verified.tls_cert_path = "/etc/ssl/cert.pem";
  verified.hy2_up_mbps = 100;
  verified.hy2_down_mbps = 0;
  verified.hy2_obfs_password = "ob fs";
  core::SingboxInbound plain = inbound("hysteria2");
  plain.tls_cert_path = "/etc/ssl/cert.pem";
  plain.hy2_down_mbps = 50;
  expect_links({
      {"shadowsocks with a server key", keyed, "pw+/=", "8388", "a b",
       "ss://MjAyMi1ibGFrZTMtYWVzLTEyOC1nY206U0s9PTpwdysvPQ@h.example:8388#a%20b"},
      {"shadowsocks without one", inbound("shadowsocks"), "pw+/=", "8388", "a",
       "ss://MjAyMi1ibGFrZTMtYWVzLTEyOC1nY206OnB3Ky89@h.example:8388#a"},
      {"hysteria2 tls without a certificate", inbound("hysteria2", "", "tls"), "p+w", "443", "a",
       "hysteria2://p%2Bw@h.example:443?sni=h.example&insecure=1#a"},
      {"hysteria2 verified, bandwidth, obfs", verified, "pw", "443", "a",
       "hysteria2://pw@h.example:443?sni=h.example&insecure=0&up=100&obfs=salamander"
       "&obfs-password=ob+fs#a"},
      {"hysteria2 certificate without tls", plain, "pw", "443", "a",
       "hysteria2://pw@h.example:443?sni=h.example&insecure=1&down=50#a"},
      {"tuic has no link", inbound("tuic"), "pw", "443", "a", ""},
      {"types compare exactly", inbound("VLESS"), "pw", "443", "a", ""},
  });
}

}  // namespace
}  // namespace tarvo::subscription
