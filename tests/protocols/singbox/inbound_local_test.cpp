// Inbound definitions as the main server's configuration file holds them after provisioning
// (every type and security, read back from the file), the REALITY handshake and short ids,
// and the provisioning and removal of tags in a file of other entries, with the reload after.
#include "protocols/singbox/inbound_local.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "protocols/singbox/reload.hpp"
#include "protocols/singbox/singbox_fixture.hpp"

namespace tarvo::singbox {
namespace {

using testing_support::SingboxTest;

core::SingboxInbound row(const std::string& type,
                         const std::function<void(core::SingboxInbound&)>& set = {}) {
  core::SingboxInbound inbound;
  inbound.id = 7;
  inbound.tag = "in-1";
  inbound.type = type;
  inbound.listen_port = 8443;
  // Columns the definition never reads.
  inbound.reality_public_key = "PUB";
  inbound.flow = "xtls-rprx-vision";
  inbound.display_name = "Shown";
  if (set) set(inbound);
  return inbound;
}

constexpr const char* kHead =
    R"({"type": "vless", "tag": "in-1", "listen": "0.0.0.0", "listen_port": 8443, "users": [])";

class SingboxInboundLocalTest : public SingboxTest {
 protected:
  Json file() const { return pyjson::loads(config_text()); }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    const Json doc = file();
    for (const Json& item : doc["inbounds"]) out.push_back(item.value("tag", "-"));
    return out;
  }
  size_t reloads() const { return standins_->calls("systemctl").size(); }
};

TEST_F(SingboxInboundLocalTest, DefinitionsOfEveryTypeAndSecurityAsTheFileHoldsThem) {
  using S = core::SingboxInbound;
  struct Case {
    const char* name;
    core::SingboxInbound inbound;
    std::string entry;
  };
  const std::string head(kHead);
  const std::string vmess_head = R"({"type": "vmess", "tag": "in-1", "listen": "0.0.0.0", )"
                                 R"("listen_port": 8443, "users": [])";
  const std::string trojan_head = R"({"type": "trojan", "tag": "in-1", "listen": "0.0.0.0", )"
                                  R"("listen_port": 8443, "users": [])";
  auto tls_paths = [](S& s) {
    s.tls_cert_path = "/etc/c.pem";
    s.tls_key_path = "/etc/k.pem";
  };
  const std::vector<Case> cases = {
      {"vless tcp, none", row("vless", [](S& s) { s.transport = "tcp"; }), head + "}"},
      {"vless, no transport", row("vless"), head + "}"},
      {"vless ws", row("vless", [](S& s) { s.transport = "ws", s.transport_path = "/ws"; }),
       head + R"(, "transport": {"type": "ws", "path": "/ws"}})"},
      {"vless grpc", row("vless", [](S& s) { s.transport = "grpc", s.transport_path = "/ws"; }),
       head + R"(, "transport": {"type": "grpc", "service_name": "/ws"}})"},
      {"vless ws, empty path",
       row("vless", [](S& s) { s.transport = "ws", s.transport_path = ""; }),
       head + R"(, "transport": {"type": "ws"}})"},
      {"vless tls", row("vless", [&](S& s) { s.security = "tls", tls_paths(s); }),
       head + R"(, "tls": {"enabled": true, "certificate_path": "/etc/c.pem", )"
              R"("key_path": "/etc/k.pem"}})"},
      {"vless ws reality",
       row("vless",
           [](S& s) {
             s.transport = "ws", s.transport_path = "/w", s.security = "reality";
             s.reality_server_name = "www.example.com", s.reality_dest = "www.example.com:8443";
             s.reality_private_key = "PRIV", s.reality_short_ids = " ab , ,cd,,ab ";
             s.tls_cert_path = "/etc/c.pem", s.tls_key_path = "/etc/k.pem";
           }),
       head + R"(, "transport": {"type": "ws", "path": "/w"}, "tls": {"enabled": true, )"
              R"("server_name": "www.example.com", "reality": {"enabled": true, "handshake": )"
              R"({"server": "www.example.com", "server_port": 8443}, "private_key": "PRIV", )"
              R"("short_id": ["ab", "cd", "ab"]}}})"},
      {"vless reality, nothing filled in", row("vless", [](S& s) { s.security = "reality"; }),
       head + R"(, "tls": {"enabled": true, "server_name": "", "reality": {"enabled": true, )"
              R"("handshake": {"server": "", "server_port": 443}, "private_key": "", )"
              R"("short_id": []}}})"},
      {"vless, unknown security", row("vless", [&](S& s) { s.security = "xtls", tls_paths(s); }),
       head + "}"},
      {"vmess reality counts as tls",
       row("vmess", [&](S& s) { s.security = "reality", s.reality_dest = "a:1", tls_paths(s); }),
       vmess_head + R"(, "tls": {"enabled": true, "certificate_path": "/etc/c.pem", )"
                    R"("key_path": "/etc/k.pem"}})"},
      {"vmess reality without paths",
       row("vmess", [](S& s) { s.security = "reality", s.reality_dest = "a:1"; }),
       vmess_head + "}"},
      {"trojan tls without key path",
       row("trojan", [](S& s) { s.security = "tls", s.tls_cert_path = "/etc/c.pem"; }),
       trojan_head + "}"},
      {"trojan grpc tls",
       row("trojan",
           [&](S& s) {
             s.transport = "grpc", s.transport_path = "svc", s.security = "tls";
             tls_paths(s);
           }),
       trojan_head + R"(, "transport": {"type": "grpc", "service_name": "svc"}, "tls": )"
                     R"({"enabled": true, "certificate_path": "/etc/c.pem", )"
                     R"("key_path": "/etc/k.pem"}})"},
      {"shadowsocks ignores transport and security",
       row("shadowsocks",
           [&](S& s) {
             s.transport = "ws", s.transport_path = "/w", s.security = "tls", tls_paths(s);
             s.ss_server_key = "c2VjcmV0c2VjcmV0MTIzNA==";
           }),
       R"({"type": "shadowsocks", "tag": "in-1", "listen": "0.0.0.0", "listen_port": 8443, )"
       R"("users": [], "method": "2022-blake3-aes-128-gcm", )"
       R"("password": "c2VjcmV0c2VjcmV0MTIzNA=="})"},
      {"shadowsocks without key", row("shadowsocks"),
       R"({"type": "shadowsocks", "tag": "in-1", "listen": "0.0.0.0", "listen_port": 8443, )"
       R"("users": [], "method": "2022-blake3-aes-128-gcm", "password": ""})"},
      {"hysteria2, everything",
       row("hysteria2",
           [&](S& s) {
             tls_paths(s), s.transport = "ws", s.security = "reality";
             s.hy2_up_mbps = 0, s.hy2_down_mbps = 100, s.hy2_obfs_password = "ob";
             s.hy2_masquerade_url = "https://example.com/";
           }),
       R"({"type": "hysteria2", "tag": "in-1", "listen": "0.0.0.0", "listen_port": 8443, )"
       R"("users": [], "tls": {"enabled": true, "certificate_path": "/etc/c.pem", )"
       R"("key_path": "/etc/k.pem"}, "down_mbps": 100, "obfs": {"type": "salamander", )"
       R"("password": "ob"}, "masquerade": "https://example.com/"})"},
      {"hysteria2, nothing", row("hysteria2", [](S& s) { s.hy2_obfs_password = ""; }),
       R"({"type": "hysteria2", "tag": "in-1", "listen": "0.0.0.0", "listen_port": 8443, )"
       R"("users": [], "tls": {"enabled": true, "certificate_path": "", "key_path": ""}})"},
      {"hysteria2, both bandwidths",
       row("hysteria2", [](S& s) { s.hy2_up_mbps = 50, s.hy2_down_mbps = 100; }),
       R"({"type": "hysteria2", "tag": "in-1", "listen": "0.0.0.0", "listen_port": 8443, )"
       R"("users": [], "tls": {"enabled": true, "certificate_path": "", "key_path": ""}, )"
       R"("up_mbps": 50, "down_mbps": 100})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(provision_singbox_inbound_local(c.inbound));
    Json inbounds = file()["inbounds"];
    ASSERT_EQ(inbounds.size(), 1u);
    EXPECT_EQ(pyjson::dumps(inbounds[0]), c.entry);
    // The builder gives the same object, and a new one each time.
    EXPECT_EQ(singbox_inbound_definition(c.inbound), inbounds[0]);
  }
}

TEST_F(SingboxInboundLocalTest, RealityHandshakeAndShortIds) {
  struct Case {
    std::optional<std::string> dest;
    std::string handshake;
  };
  for (const Case& c : std::vector<Case>{
           {"www.example.com:8443", R"({"server": "www.example.com", "server_port": 8443})"},
           {"www.example.com", R"({"server": "www.example.com", "server_port": 443})"},
           {"www.example.com:", R"({"server": "www.example.com", "server_port": 443})"},
           {"", R"({"server": "", "server_port": 443})"},
           {std::nullopt, R"({"server": "", "server_port": 443})"},
           {"a:b: 9443 ", R"({"server": "a", "server_port": 9443})"},
           {"h:70000", R"({"server": "h", "server_port": 70000})"},  // no range check
       }) {
    SCOPED_TRACE(c.dest.value_or("null"));
    Json tls = singbox_inbound_definition(row("vless", [&](core::SingboxInbound& s) {
      s.security = "reality", s.reality_dest = c.dest;
    }))["tls"];
    EXPECT_EQ(pyjson::dumps(tls["reality"]["handshake"]), c.handshake);
  }
  for (const char* bad : {"h:84x3", "h:443.0", "h: "}) {
    SCOPED_TRACE(bad);
    auto inbound = row(
        "vless", [&](core::SingboxInbound& s) { s.security = "reality", s.reality_dest = bad; });
    EXPECT_THROW(singbox_inbound_definition(inbound), SingboxDefinitionError);
  }
}

TEST_F(SingboxInboundLocalTest, ProvisioningReplacesEveryEntryOfTheTagAtTheEnd) {
  write_config(R"({"log": {"level": "warn"},
    "inbounds": [{"type": "vless", "tag": "in-1", "users": [{"name": "a", "uuid": "1"}]},
                 {"type": "tun", "note": "no tag"},
                 {"type": "tproxy", "tag": "__routing_tproxy_in__"},
                 {"type": "vless", "tag": "in-1", "users": [{"name": "b", "uuid": "2"}]},
                 {"type": "trojan", "tag": "other", "users": [{"name": "c", "password": "p"}]}],
    "route": {"final": "direct"}})");
  EXPECT_TRUE(provision_singbox_inbound_local(row("vless")));
  EXPECT_EQ(tags(), (std::vector<std::string>{"-", "__routing_tproxy_in__", "other", "in-1"}));
  Json doc = file();
  EXPECT_EQ(pyjson::dumps(doc["inbounds"][3]), std::string(kHead) + "}");
  EXPECT_EQ(doc["inbounds"][2]["users"].size(), 1u);
  EXPECT_EQ(doc["log"]["level"], "warn");
  EXPECT_EQ(doc["route"]["final"], "direct");
  EXPECT_EQ(standins_->lines(), (std::vector<std::string>{"systemctl reload tarvo-singbox"}));

  // Provisioning again writes the same file, which is applied already: no reload.
  EXPECT_TRUE(provision_singbox_inbound_local(row("vless")));
  EXPECT_EQ(reloads(), 1u);
}

TEST_F(SingboxInboundLocalTest, NoFileGivesTheSkeletonWithTheOneInbound) {
  EXPECT_TRUE(provision_singbox_inbound_local(row("vless")));
  Json doc = file();
  EXPECT_EQ(doc["log"], Json::parse(R"({"level": "info"})"));
  EXPECT_EQ(doc["outbounds"], Json::parse(R"([{"type": "direct", "tag": "direct"}])"));
  EXPECT_EQ(tags(), (std::vector<std::string>{"in-1"}));
  EXPECT_EQ(root_.mode(SINGBOX_CONFIG_PATH), 0600);
}

TEST_F(SingboxInboundLocalTest, StatisticsSectionFollowsTheProvisionedTags) {
  statistics_supported(true);
  EXPECT_TRUE(provision_singbox_inbound_local(row("vless")));
  EXPECT_EQ(file()["experimental"]["v2ray_api"]["stats"]["inbounds"], Json::array({"in-1"}));
  EXPECT_TRUE(remove_singbox_inbound_local("in-1"));
  EXPECT_EQ(file()["experimental"]["v2ray_api"]["stats"]["inbounds"], Json::array());
}

TEST_F(SingboxInboundLocalTest, RemovalDropsEveryEntryOfTheTagAndAlwaysSaves) {
  write_config(R"({"inbounds": [{"tag": "in-1"}, {"tag": "keep", "users": []}, {"tag": "in-1"}]})");
  EXPECT_TRUE(remove_singbox_inbound_local("in-1"));
  EXPECT_EQ(tags(), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(reloads(), 1u);

  // An absent tag: the same entries written again, and the reload step asked (the file is the
  // applied one, so nothing runs); a failing reload command still answers true and is tried
  // again on the next call.
  std::string before = config_text();
  EXPECT_TRUE(remove_singbox_inbound_local("absent"));
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(reloads(), 1u);
  standins_->reply("systemctl", {1, "", "not active"});
  write_config(R"({"inbounds": [{"tag": "keep"}]})");
  EXPECT_TRUE(remove_singbox_inbound_local("absent"));
  EXPECT_TRUE(remove_singbox_inbound_local("absent"));
  EXPECT_EQ(reloads(), 3u);
  EXPECT_EQ(panel_log().find("failed"), std::string::npos);
}

TEST_F(SingboxInboundLocalTest, FailuresLeaveTheFileAndAreLogged) {
  struct Case {
    const char* name;
    std::string file;
    core::SingboxInbound inbound;
  };
  const std::string good = R"({"inbounds": [{"tag": "in-1", "users": [{"name": "a"}]}]})";
  for (const Case& c : std::vector<Case>{
           {"REALITY port not a number", good,
            row("vless",
                [](core::SingboxInbound& s) { s.security = "reality", s.reality_dest = "h:44x"; })},
           {"inbounds not a list", R"({"inbounds": {"tag": "in-1"}})", row("vless")},
           {"an entry not an object", R"({"inbounds": ["in-1"]})", row("vless")},
           {"damaged file", R"({"inbounds": [)", row("vless")},
       }) {
    SCOPED_TRACE(c.name);
    write_config(c.file);
    standins_->clear_calls();
    EXPECT_FALSE(provision_singbox_inbound_local(c.inbound));
    EXPECT_EQ(config_text(), c.file);
    EXPECT_EQ(reloads(), 0u);
  }
  EXPECT_NE(panel_log().find("sing-box local provision failed for in-1: invalid REALITY "
                             "destination port '44x'"),
            std::string::npos)
      << panel_log();

  write_config(R"({"inbounds": 3})");
  EXPECT_FALSE(remove_singbox_inbound_local("in-1"));
  EXPECT_EQ(config_text(), R"({"inbounds": 3})");
  EXPECT_NE(panel_log().find("sing-box local remove failed for in-1: \"inbounds\" is not a list"),
            std::string::npos);
}

TEST_F(SingboxInboundLocalTest, ReloadThatCannotRunAnswersFalseAndKeepsTheFile) {
  std::string path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  bool provisioned = provision_singbox_inbound_local(row("vless"));
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(provisioned);
  EXPECT_EQ(tags(), (std::vector<std::string>{"in-1"}));
  EXPECT_NE(panel_log().find("sing-box reload failed"), std::string::npos);
  EXPECT_EQ(panel_log().find("local provision failed"), std::string::npos);
  // Not recorded as applied: the next provisioning runs the reload.
  EXPECT_TRUE(provision_singbox_inbound_local(row("vless")));
  EXPECT_EQ(reloads(), 1u);
}

}  // namespace
}  // namespace tarvo::singbox
