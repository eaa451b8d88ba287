// The tunnel profile download over real HTTP on loopback, on both engines: who may fetch it (the
// user's subscription token, limited as on the subscription page, or the user's admins), the
// refusals, the rewritten profile byte for byte with its two file names, and the values that
// never enter a profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/line_field.hpp"
#include "core/model/servers.hpp"
#include "http/response.hpp"
#include "support/line_breakers.hpp"
#include "support/user_route_fixture.hpp"
#include "users/subscription_token.hpp"
#include "users/token/failure_limit.hpp"

namespace tarvo::app::testing {
namespace tunnel_download_pg {
namespace {

using pyjson::Json;

constexpr const char* kBom = "\xEF\xBB\xBF";
// CR LF line ends; the lines that the rewrite must leave alone: an indented remote, two blanks
// after remote, an IPv6 host.
constexpr const char* kStored =
    "client\r\nproto udp\r\nremote old.example.test 1194 udp\r\nremote old2 1195\r\n"
    "  remote indented.test 1194\r\nremote  two.test 1194\r\nremote 2001:db8::1 1194\r\n"
    "proto tcp-client\r\n<ca>\r\n";

struct Download {
  int status = 0;
  std::string body;
  std::string type;
  std::string disposition;
};

class TunnelDownloadTest : public UserRouteTest {
 protected:
  void before_start() override {
    root().write("/etc/openvpn/server/server.conf", "port 443\nproto tcp\n");
  }
  void SetUp() override {
    UserRouteTest::SetUp();
    if (IsSkipped()) return;
    shop_ = sub_admin();
    core::User alice = user("alice", shop_, [](core::User& u) { u.token_salt = "salt-a"; });
    token_ = users::generate_obfuscated_token(kSecret, "alice", alice.token_salt);
    root().write("/root/ovpnfiles/alice.ovpn", kStored);
    core::Node oslo{.name = "Oslo", .ip_address = "127.0.231.9", .ssh_password = "p"};
    oslo.openvpn_port = "1195";
    oslo.protocol = "udp";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, oslo); }));
    oslo_ = oslo.id;
  }
  int64_t node_tunnel(std::optional<int> node, const std::string& name,
                      const std::string& address) {
    core::TunnelProfile row{.server_type = "node", .node_id = node};
    row.name = name;
    row.address = address;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::tunnel_profiles().insert(uow, row); }));
    return row.id;
  }
  void main_tunnels(const std::string& list) {
    root().write("/root/settings.json", R"({"tunnel_profiles": )" + list + "}");
  }
  Download get(const std::string& path, const Json& session = nullptr) {
    httpclient::Request request;
    request.url = base() + path;
    if (!session.is_null()) request.headers.add("Cookie", cookie(session));
    httpclient::Response r = client_.send(request);
    return {r.status, r.body, r.headers.get("Content-Type").value_or(""),
            r.headers.get("Content-Disposition").value_or("")};
  }
  std::string with_token(const std::string& path) { return path + "?token=" + token_; }
  static std::string disposition(const std::string& ascii, const std::string& encoded) {
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
  }

  int64_t shop_ = 0;
  int64_t oslo_ = 0;
  std::string token_;
};

TEST_P(TunnelDownloadTest, TokenOrTheUsersAdmins) {
  main_tunnels(R"([{"id": 1, "name": "CDN", "address": "cdn.example.test"}])");
  const std::string path = "/download_tunnel_ovpn/alice/main/1";
  struct Case {
    const char* name;
    std::string query;
    Json session;
    int status;
  };
  const Case cases[] = {
      {"nobody", "", nullptr, 404},
      {"a wrong token", "?token=" + std::string(64, 'f'), nullptr, 404},
      {"another user's sub-admin", "", seller(sub_admin()), 404},
      {"the user's token", "?token=" + token_, nullptr, 200},
      {"the main admin", "", admin(), 200},
      {"the owning sub-admin", "", seller(shop_), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(path + c.query, c.session).status, c.status);
  }
  // Wrong tokens lock the name for the address, as on the subscription page.
  users::reset_token_failures();
  for (int i = 0; i < users::TOKEN_MAX_FAILURES; ++i) get(path + "?token=ffffff");
  EXPECT_EQ(get(with_token(path)).status, 404);
  EXPECT_EQ(get(path, admin()).status, 200);
}

TEST_P(TunnelDownloadTest, Refusals) {
  main_tunnels(R"([{"name": "No id", "address": "x.test"}, {"id": 2, "name": "E", "address": ""},
                   {"id": 3, "name": "T", "address": "t.test"}])");
  const int64_t orphan = node_tunnel(std::nullopt, "Orphan", "o.test");
  for (const std::string& path : std::vector<std::string>{
           "/download_tunnel_ovpn/ghost/main/3", "/download_tunnel_ovpn/alice/main_tunnel/3",
           "/download_tunnel_ovpn/alice/main/9", "/download_tunnel_ovpn/alice/main/2",
           "/download_tunnel_ovpn/alice/node/999",
           "/download_tunnel_ovpn/alice/node/" + std::to_string(orphan)}) {
    SCOPED_TRACE(path);
    Download refused = get(path, admin());
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.disposition, "");
  }
  EXPECT_EQ(get("/download_tunnel_ovpn/alice/main/3", admin()).status, 200);
  std::filesystem::remove(root().path("/root/ovpnfiles/alice.ovpn"));
  EXPECT_EQ(get("/download_tunnel_ovpn/alice/main/3", admin()).status, 404);
}

TEST_P(TunnelDownloadTest, ProfilePointedAtTheTunnel) {
  main_tunnels(
      R"([{"id": 1700000000001, "name": "VIP/Fast Line", "address": "cdn.example.test"}])");
  const std::string untouched =
      "  remote indented.test 1194\nremote  two.test 1194\nremote 2001:db8::1 1194\n";
  Download main = get(with_token("/download_tunnel_ovpn/alice/main/1700000000001"));
  EXPECT_EQ(main.status, 200);
  EXPECT_EQ(main.body, std::string(kBom) +
                           "# Tunnel Profile: VIP/Fast Line\nclient\nproto tcp\n"
                           "remote cdn.example.test 443 udp\nremote cdn.example.test 443\n" +
                           untouched + "proto tcp-client\n<ca>\n");
  EXPECT_EQ(main.type, "application/x-openvpn-profile");
  EXPECT_EQ(main.disposition, disposition("VIP_Fast_Line.ovpn", "VIP_Fast_Line.ovpn"));

  // A node's tunnel: the node's port and protocol (the hyphen's part of a proto word stays).
  const int64_t persian = node_tunnel(oslo_, "تهران", "[2001:db8::2]");
  const int64_t spaced = node_tunnel(oslo_, "تهران تهران", "2001:db8::3");
  Download ipv6 = get(with_token("/download_tunnel_ovpn/alice/node/" + std::to_string(spaced)));
  EXPECT_EQ(ipv6.body, std::string(kBom) +
                           "# Tunnel Profile: تهران تهران\nclient\nproto udp\n"
                           "remote 2001:db8::3 1195 udp\nremote 2001:db8::3 1195\n" +
                           untouched + "proto udp-client\n<ca>\n");
  const std::string encoded = "%D8%AA%D9%87%D8%B1%D8%A7%D9%86";
  EXPECT_EQ(ipv6.disposition, disposition("_.ovpn", encoded + "_" + encoded + ".ovpn"));
  // A bracketed address is no host name or IP address.
  EXPECT_EQ(get(with_token("/download_tunnel_ovpn/alice/node/" + std::to_string(persian))).status,
            404);
  const int64_t named = node_tunnel(oslo_, "تهران", "n.example.test");
  EXPECT_EQ(
      get(with_token("/download_tunnel_ovpn/alice/node/" + std::to_string(named))).disposition,
      disposition("tunnel_config.ovpn", encoded + ".ovpn"));
}

TEST_P(TunnelDownloadTest, NothingThatAddsDirectives) {
  // Values that are no host, port or protocol of a profile line: the tunnel is not found.
  main_tunnels(R"([{"id": 3, "name": "C", "address": 7}])");
  EXPECT_EQ(get(with_token("/download_tunnel_ovpn/alice/main/3")).status, 404);
  const int64_t tunnel = node_tunnel(oslo_, "T", "t.test");
  const std::string path = with_token("/download_tunnel_ovpn/alice/node/" + std::to_string(tunnel));
  for (const auto& [port, protocol] :
       {std::pair<std::string, std::string>{"1195 x", "udp"}, {"1195", ""}}) {
    SCOPED_TRACE(port + "/" + protocol);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow, "UPDATE node SET openvpn_port = :p, protocol = :t WHERE id = :id",
                  {{"p", port}, {"t", protocol}, {"id", oslo_}});
    }));
    EXPECT_EQ(get(path).status, 404);
  }
}

// Each stored field of a tunnel profile, of its node and of a main-server tunnel entry, holding a
// line feed, a carriage return or a NUL: no profile, and the error page names the row and the
// field; the sound value gives the profile again.
TEST_P(TunnelDownloadTest, AStoredFieldThatWouldBreakItsLineGivesNoProfile) {
  const int64_t tunnel = node_tunnel(oslo_, "T", "t.test");
  const std::string node_path =
      with_token("/download_tunnel_ovpn/alice/node/" + std::to_string(tunnel));
  const std::string main_path = with_token("/download_tunnel_ovpn/alice/main/1");
  struct Field {
    const char* table;  // "node", "tunnel_profile" or "settings"
    const char* column;
    std::string sound;
  };
  const Field fields[] = {{"tunnel_profile", "address", "t.test"}, {"tunnel_profile", "name", "T"},
                          {"node", "openvpn_port", "1195"},        {"node", "protocol", "udp"},
                          {"settings", "address", "m.test"},       {"settings", "name", "M"}};
  auto store = [&](const Field& field, const std::string& value) {
    if (std::string(field.table) == "settings") {
      Json entry = {{"id", 1}, {"name", "M"}, {"address", "m.test"}};
      entry[field.column] = value;
      main_tunnels(pyjson::dumps(Json::array({entry})));
      return;
    }
    const int64_t id = std::string(field.table) == "node" ? oslo_ : tunnel;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(
          uow,
          std::string("UPDATE ") + field.table + " SET " + field.column + " = :v WHERE id = :id",
          {{"v", value}, {"id", id}});
    }));
  };
  for (const Field& field : fields) {
    const bool main = std::string(field.table) == "settings";
    for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
      // PostgreSQL text holds no NUL: that road is SQLite's alone.
      if (tarvo::testing::is_nul(breaker) && !main && engine() == db::Engine::postgres) continue;
      SCOPED_TRACE(std::string(field.table) + "." + field.column + " with " + named);
      // Short enough for the node's columns of 10 characters.
      const std::string value = field.sound + breaker + "up x";
      store(field, value);
      const bool named_by_it = std::string(field.column) == "name";
      const std::string row =
          main ? line_text::row_name("main tunnel profile", 1, named_by_it ? value : "M")
          : std::string(field.table) == "node"
              ? line_text::row_name("node", oslo_, "Oslo")
              : line_text::row_name("tunnel profile", tunnel, named_by_it ? value : "T");
      Download refused = get(main ? main_path : node_path);
      EXPECT_EQ(refused.status, 500);
      EXPECT_NE(refused.body.find(http::html_escape(
                    tarvo::testing::refusal_words(row, field.column, named, "a client profile"))),
                std::string::npos)
          << refused.body;
      EXPECT_EQ(refused.body.find(value), std::string::npos);
      EXPECT_EQ(refused.disposition, "");
    }
    store(field, field.sound);
    EXPECT_EQ(get(main ? main_path : node_path).status, 200);
  }
}

TARVO_ON_BOTH_ENGINES(TunnelDownloadTest);

}  // namespace
}  // namespace tunnel_download_pg
}  // namespace tarvo::app::testing
