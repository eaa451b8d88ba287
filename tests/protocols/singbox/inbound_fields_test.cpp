// The type-dependent fields of an inbound as creation and update store them: the values kept
// for each type and security, the defaults, the refusals and their order; and the tag rule.
#include "protocols/singbox/inbound_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::singbox {
namespace {

// The fifteen stored values: the defaults with the given members changed.
std::string stored(const char* changed) {
  Json fields = singbox_type_fields_json(SingboxTypeFields{});
  const Json changes = Json::parse(changed);
  for (auto& [key, value] : changes.items()) {
    EXPECT_TRUE(fields.contains(key)) << key;
    fields[key] = value;
  }
  return pyjson::dumps(fields);
}

TEST(SingboxInboundFieldsTest, StoredValuesByTypeAndSecurity) {
  struct Case {
    const char* type;
    const char* body;
    const char* changed;
  };
  const std::vector<Case> cases = {
      {"vless", "{}", R"({"transport": "tcp"})"},
      {"vless", R"({"transport": "quic", "transport_path": "  "})", R"({"transport": "tcp"})"},
      {"vless", R"({"transport": " WS ", "transport_path": " /p ", "security": 0})",
       R"({"transport": "ws", "transport_path": "/p"})"},
      {"vless", R"({"security": " TLS ", "tls_cert_path": " /c ", "tls_key_path": "/k",
                    "reality_private_key": "x"})",
       R"({"transport": "tcp", "security": "tls", "tls_cert_path": "/c", "tls_key_path": "/k"})"},
      {"vless", R"({"security": "tls"})", R"({"transport": "tcp", "security": "tls"})"},
      {"vless", R"({"security": "ssl", "tls_cert_path": "/c"})", R"({"transport": "tcp"})"},
      {"vless", R"({"security": "reality", "flow": " xtls-rprx-vision ",
                    "reality_private_key": " k ", "reality_public_key": "p",
                    "reality_short_ids": " ab, cd ", "reality_server_name": "sni",
                    "reality_dest": "sni:443", "tls_cert_path": "/c"})",
       R"({"transport": "tcp", "security": "reality", "reality_private_key": "k",
           "reality_public_key": "p", "reality_short_ids": "ab, cd",
           "reality_server_name": "sni", "reality_dest": "sni:443",
           "flow": "xtls-rprx-vision"})"},
      {"vless", R"({"security": "reality", "flow": ""})",
       R"({"transport": "tcp", "security": "reality"})"},
      {"vless", R"({"transport": "ws", "security": "tls", "flow": "xtls-rprx-vision"})",
       R"({"transport": "ws", "security": "tls"})"},
      {"vless", R"({"security": "none", "flow": "anything"})", R"({"transport": "tcp"})"},
      {"vless", R"({"transport_path": 12, "hy2_up_mbps": 5, "hy2_obfs_password": "o"})",
       R"({"transport": "tcp", "transport_path": "12"})"},
      {"vmess", R"({"security": "reality", "reality_private_key": "k", "tls_cert_path": "/c",
                    "flow": "xtls-rprx-vision"})",
       R"({"transport": "tcp", "security": "tls", "tls_cert_path": "/c"})"},
      {"trojan", R"({"security": "REALITY"})", R"({"transport": "tcp", "security": "reality"})"},
      {"trojan", R"({"transport": "GRPC", "transport_path": " svc ", "security": "tls",
                     "tls_cert_path": "/c", "tls_key_path": "/k", "flow": "xtls-rprx-vision"})",
       R"({"transport": "grpc", "transport_path": "svc", "security": "tls",
           "tls_cert_path": "/c", "tls_key_path": "/k"})"},
      {"shadowsocks", R"({"transport": "ws", "security": "tls", "tls_cert_path": "/c",
                          "tls_key_path": "/k", "flow": "xtls-rprx-vision"})",
       "{}"},
      {"hysteria2", R"({"security": "none", "transport": "ws", "tls_cert_path": "/c",
                        "tls_key_path": "/k", "hy2_up_mbps": " 100 ", "hy2_down_mbps": 10.5,
                        "hy2_obfs_password": " ob ", "hy2_masquerade_url": " any text "})",
       R"({"security": "tls", "tls_cert_path": "/c", "tls_key_path": "/k", "hy2_up_mbps": 100,
           "hy2_down_mbps": 10, "hy2_obfs_password": "ob", "hy2_masquerade_url": "any text"})"},
      {"hysteria2", R"({"tls_cert_path": "/c", "tls_key_path": "/k", "hy2_up_mbps": 0,
                        "hy2_down_mbps": ""})",
       R"({"security": "tls", "tls_cert_path": "/c", "tls_key_path": "/k", "hy2_up_mbps": 0})"},
      {"hysteria2", R"({"tls_cert_path": "/c", "tls_key_path": "/k", "hy2_up_mbps": false,
                        "hy2_down_mbps": "+7"})",
       R"({"security": "tls", "tls_cert_path": "/c", "tls_key_path": "/k", "hy2_up_mbps": 0,
           "hy2_down_mbps": 7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.body);
    SingboxTypeFieldsResult result = singbox_normalize_type_fields(c.type, Json::parse(c.body));
    ASSERT_TRUE(result.fields) << *result.error;
    EXPECT_FALSE(result.error);
    EXPECT_EQ(pyjson::dumps(singbox_type_fields_json(*result.fields)), stored(c.changed));
  }
}

TEST(SingboxInboundFieldsTest, Refusals) {
  const std::string hy2 =
      "Hysteria2 requires both certificate and key paths (TLS is mandatory "
      "for this protocol)";
  const std::string plain =
      "Trojan requires TLS or REALITY security (plaintext Trojan defeats its own purpose)";
  struct Case {
    const char* type;
    const char* body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"vless", R"({"security": "tls", "flow": " xtls-rprx-direct "})",
       "Invalid flow value: xtls-rprx-direct"},
      {"vless", R"({"transport": "bogus", "security": "reality", "flow": "vision"})",
       "Invalid flow value: vision"},
      {"trojan", "{}", plain},
      {"trojan", R"({"security": "ssl", "tls_cert_path": "/c", "tls_key_path": "/k"})", plain},
      {"trojan", R"({"security": "tls", "tls_cert_path": "/c"})",
       "Trojan with TLS requires both certificate and key paths"},
      {"trojan", R"({"security": "tls", "tls_cert_path": "/c", "tls_key_path": "  "})",
       "Trojan with TLS requires both certificate and key paths"},
      {"hysteria2", R"({"tls_cert_path": "/c"})", hy2},
      {"hysteria2", R"({"hy2_up_mbps": "x"})", hy2},
      {"hysteria2", R"({"tls_cert_path": "/c", "tls_key_path": "/k", "hy2_up_mbps": "10.5"})",
       "Invalid hy2_up_mbps"},
      {"hysteria2", R"({"tls_cert_path": "/c", "tls_key_path": "/k", "hy2_up_mbps": -1})",
       "Invalid hy2_up_mbps"},
      {"hysteria2", R"({"tls_cert_path": "/c", "tls_key_path": "/k", "hy2_up_mbps": "  "})",
       "Invalid hy2_up_mbps"},
      {"hysteria2", R"({"tls_cert_path": "/c", "tls_key_path": "/k", "hy2_up_mbps": "abc",
                        "hy2_down_mbps": "x"})",
       "Invalid hy2_up_mbps"},
      {"hysteria2", R"({"tls_cert_path": "/c", "tls_key_path": "/k", "hy2_down_mbps": [1]})",
       "Invalid hy2_down_mbps"},
      {"hysteria2", R"({"tls_cert_path": "/c", "tls_key_path": "/k", "hy2_down_mbps": {}})",
       "Invalid hy2_down_mbps"},
      // More than the integer column holds.
      {"hysteria2", R"({"tls_cert_path": "/c", "tls_key_path": "/k",
                        "hy2_down_mbps": 3000000000})",
       "Invalid hy2_down_mbps"},
      {"tuic", "{}", "Invalid inbound type"},
      {"", "{}", "Invalid inbound type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.body);
    SingboxTypeFieldsResult result = singbox_normalize_type_fields(c.type, Json::parse(c.body));
    EXPECT_FALSE(result.fields);
    EXPECT_EQ(result.error.value_or("accepted"), c.message);
  }
}

TEST(SingboxInboundFieldsTest, FieldsGoIntoARowAndComeBack) {
  auto result = singbox_normalize_type_fields(
      "vless", Json::parse(R"({"security": "reality", "reality_dest": "h:1", "flow":
                               "xtls-rprx-vision"})"));
  ASSERT_TRUE(result.fields);
  core::SingboxInbound inbound;
  inbound.tls_cert_path = "/old";  // no longer used: cleared
  apply_singbox_type_fields(*result.fields, inbound);
  EXPECT_EQ(inbound.security, "reality");
  EXPECT_EQ(inbound.reality_dest, "h:1");
  EXPECT_EQ(inbound.flow, "xtls-rprx-vision");
  EXPECT_EQ(inbound.tls_cert_path, std::nullopt);
  EXPECT_EQ(singbox_type_fields_of(inbound), *result.fields);
}

TEST(SingboxInboundFieldsTest, TagRuleAndTypes) {
  for (const std::string& tag : {std::string("ab"), std::string(50, 'x'), std::string("a_b-C9")}) {
    EXPECT_TRUE(singbox_inbound_tag_valid(tag)) << tag;
  }
  for (const std::string& tag :
       {std::string("a"), std::string(51, 'x'), std::string(""), std::string("a b"),
        std::string("a.b"), std::string("\xc3\xa9t"), std::string("ab\n"), std::string("../x")}) {
    EXPECT_FALSE(singbox_inbound_tag_valid(tag)) << tag;
  }
  for (const char* type : {"vless", "vmess", "trojan", "shadowsocks", "hysteria2"}) {
    EXPECT_TRUE(singbox_inbound_type_known(type)) << type;
  }
  for (const char* type : {"VLESS", "tuic", "tun", ""})
    EXPECT_FALSE(singbox_inbound_type_known(type));
}

}  // namespace
}  // namespace tarvo::singbox
