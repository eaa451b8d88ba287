// The five OpenVPN profile downloads over real HTTP on loopback, on both engines: the files byte
// for byte with their two file names, who may fetch them (the user's token, limited as on the
// subscription page, or the user's admins), each route's refusals, the combined multi-server
// profile, and the node profile whose host comes from the node's template over the recording
// sshpass stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "base/line_field.hpp"
#include "core/model/servers.hpp"
#include "support/line_breakers.hpp"
#include "support/user_route_fixture.hpp"
#include "users/subscription_token.hpp"
#include "users/token/failure_limit.hpp"

namespace tarvo::app::testing {
namespace {

using pyjson::Json;

constexpr const char* kBom = "\xEF\xBB\xBF";
constexpr const char* kProfileType = "application/x-openvpn-profile; charset=utf-8";
constexpr const char* kNotFound = "OVPN file not found!";
// The user's stored main profile: CR LF line ends, a FRIENDLY_NAME line, no final line end.
constexpr const char* kStored =
    "client\r\nproto udp\r\nremote old.example.test 1194\r\nremote old2.example.test 1195 tcp\r\n"
    "remote-cert-tls server\r\nsetenv FRIENDLY_NAME \"old\"";
constexpr const char* kRead =
    "client\nproto udp\nremote old.example.test 1194\nremote old2.example.test 1195 tcp\n"
    "remote-cert-tls server\nsetenv FRIENDLY_NAME \"old\"\n";

struct Download {
  int status = 0;
  std::string body;
  std::string type;
  std::string disposition;
  std::string location;
};

class OvpnDownloadsTest : public UserRouteTest {
 protected:
  void before_start() override {
    root().write("/etc/openvpn/server/client-common.txt", "client\nremote vpn.example.test 1194\n");
    root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
  }

  // alice, owned by a sub-admin, with her stored main profile.
  void SetUp() override {
    UserRouteTest::SetUp();
    if (IsSkipped()) return;
    shop_ = sub_admin();
    alice_ = user("alice", shop_, [](core::User& u) { u.token_salt = "salt-a"; });
    token_ = users::generate_obfuscated_token(kSecret, "alice", alice_.token_salt);
    root().write("/root/ovpnfiles/alice.ovpn", kStored);
  }

  Download get(const std::string& path, const Json& session = nullptr) {
    httpclient::Request request;
    request.url = base() + path;
    if (!session.is_null()) request.headers.add("Cookie", cookie(session));
    httpclient::Response r = client_.send(request);
    return {r.status, r.body, r.headers.get("Content-Type").value_or(""),
            r.headers.get("Content-Disposition").value_or(""),
            r.headers.get("Location").value_or("")};
  }
  std::string with_token(const std::string& path) { return path + "?token=" + token_; }

  int64_t node(const std::string& name, const std::string& port = "1194",
               const std::string& protocol = "udp") {
    core::Node row;
    row.name = name;
    row.ip_address = "127.0.191.5";
    row.ssh_password = "node-pass";
    row.openvpn_port = port;
    row.protocol = protocol;
    row.communication_method = "direct_tcp";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    return row.id;
  }

  static std::string disposition(const std::string& ascii, const std::string& encoded) {
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
  }
  static void expect_profile(const Download& got, const std::string& text,
                             const std::string& disposition_value) {
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, kBom + text);
    EXPECT_EQ(got.type, kProfileType);
    EXPECT_EQ(got.disposition, disposition_value);
  }

  int64_t shop_ = 0;
  core::User alice_;
  std::string token_;
};

TEST_P(OvpnDownloadsTest, StoredProfilesByteForByte) {
  expect_profile(get(with_token("/download_ovpn/alice")),
                 std::string(kRead) + "setenv FRIENDLY_NAME \"alice\"\n",
                 disposition("alice.ovpn", "alice.ovpn"));

  // A node profile whose name holds a space and a pictograph, one in Persian letters, and one
  // that already ends in a line feed (no empty line before the added one).
  root().write("/root/ovpnfiles/alice_Berlin 🚀.ovpn", "client\nremote b.example.test 1194\n");
  expect_profile(get(with_token("/download_ovpn/alice/Berlin%20%F0%9F%9A%80")),
                 "client\nremote b.example.test 1194\nsetenv FRIENDLY_NAME \"alice - Berlin 🚀\"\n",
                 disposition("alice_Berlin.ovpn", "alice_Berlin%20%F0%9F%9A%80.ovpn"));
  root().write("/root/ovpnfiles/alice_تهران.ovpn", "client");
  expect_profile(get(with_token("/download_ovpn/alice/تهران")),
                 "client\nsetenv FRIENDLY_NAME \"alice - تهران\"\n",
                 disposition("alice_.ovpn", "alice_%D8%AA%D9%87%D8%B1%D8%A7%D9%86.ovpn"));

  // Missing files, and node names that could leave the folder or hide a file.
  root().write("/root/ovpnfiles/alice_.hidden.ovpn", "client\n");
  root().write(
      "/root/ovpnfiles/alice_a\x01"
      "b.ovpn",
      "client\n");
  for (const char* path : {"/download_ovpn/alice/Oslo", "/download_ovpn/alice/.hidden",
                           "/download_ovpn/alice/a%01b"}) {
    SCOPED_TRACE(path);
    Download refused = get(with_token(path), admin());
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, kNotFound);
  }
  root().write("/root/ovpnfiles/bob.ovpn", "client\n");
  user("bob");
  std::filesystem::remove(root().path("/root/ovpnfiles/bob.ovpn"));
  EXPECT_EQ(get("/download_ovpn/bob", admin()).body, kNotFound);
}

TEST_P(OvpnDownloadsTest, TokenOrTheUsersAdmins) {
  int64_t other = sub_admin();
  int64_t closed = sub_admin([](core::SubAdmin& s) { s.is_active = false; });
  core::User carol = user("carol", closed);
  root().write("/root/ovpnfiles/carol.ovpn", "client\n");
  // A stored name that is no safe user name is never formed into a path.
  user("bad name");
  root().write("/root/ovpnfiles/bad name.ovpn", "client\n");
  const std::string bad_token = users::generate_obfuscated_token(kSecret, "bad name", {});
  struct Case {
    const char* name;
    Json session;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"nobody", nullptr, "alice", 404},
      {"wrong token", nullptr, "alice?token=000000", 404},
      {"token of another user", nullptr,
       "carol?token=" + users::generate_obfuscated_token(kSecret, "alice", "salt-a"), 404},
      {"another sub-admin", seller(other), "alice", 404},
      {"owner whose account is closed", seller(closed), "carol", 404},
      {"admin, unsafe name", admin(), "bad%20name", 404},
      {"token, unsafe name", nullptr, "bad%20name?token=" + bad_token, 404},
      {"token", nullptr, "alice?token=" + token_, 200},
      {"admin", admin(), "alice", 200},
      {"owner", seller(shop_), "alice", 200},
      {"another sub-admin with the token", seller(other), "alice?token=" + token_, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Download got = get("/download_ovpn/" + c.path, c.session);
    EXPECT_EQ(got.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(got.body, kNotFound);
    }
  }

  // Wrong tokens lock the name for the address, as on the subscription page.
  users::reset_token_failures();
  for (int i = 0; i < users::TOKEN_MAX_FAILURES; ++i) get("/download_ovpn/alice?token=ffffff");
  EXPECT_EQ(get(with_token("/download_ovpn/alice")).status, 404);
  EXPECT_EQ(get("/download_ovpn/alice", admin()).status, 200);
}

TEST_P(OvpnDownloadsTest, EachRouteRefusesAsForAMissingProfile) {
  const int64_t oslo = node("Oslo");
  root().write("/root/settings.json",
               R"({"multi_server_config": {"enabled": true,
                   "selected_servers": ["main_config_0_1194_udp"]}})");
  const std::string specific = "/download_specific_ovpn/alice/main_config/0/1194/udp";
  for (const std::string query : {"", "?token=000000"}) {
    SCOPED_TRACE(query);
    Download page = get(specific + query);
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.disposition, "");
    EXPECT_EQ(get("/download_multi_ovpn/alice" + query).status, 404);
    EXPECT_EQ(get("/download_ovpn/alice/Oslo" + query).body, kNotFound);

    RouteReply node_reply =
        send("GET", "/download_node_ovpn/alice/" + std::to_string(oslo) + query, nullptr);
    EXPECT_EQ(node_reply.status, 302);
    EXPECT_EQ(node_reply.location, "/");
    EXPECT_EQ(node_reply.session["_flashes"],
              nlohmann::json::parse(R"([["error", "OVPN file not found!"]])"));
  }
  EXPECT_TRUE(standins_->calls("sshpass").empty()) << "no SSH read before the check";
  EXPECT_EQ(get(with_token(specific)).status, 200);
  EXPECT_EQ(get(with_token("/download_multi_ovpn/alice")).status, 200);
}

TEST_P(OvpnDownloadsTest, ProfileForOneEndpoint) {
  const int64_t oslo = node("Oslo");
  // The file name from the format: a ".ovpn" inside it leaves the friendly name too.
  root().write("/root/settings.json",
               R"({"ovpn_filename_format": [{"type": "tag", "value": "server_name"},
                   {"type": "static", "value": ".ovpn-"}, {"type": "tag", "value": "port"}],
                   "tunnel_profiles": [{"id": 5, "name": "تهران", "address": "t.example.test"}]})");
  const std::string remotes =
      "client\nproto tcp\nremote 127.0.191.5 443\nremote 127.0.191.5 443 tcp\n"
      "remote-cert-tls server\nsetenv FRIENDLY_NAME \"old\"\n";
  expect_profile(get(with_token("/download_specific_ovpn/alice/node_config/" +
                                std::to_string(oslo) + "/443/tcp")),
                 remotes + "setenv FRIENDLY_NAME \"Oslo-443\"\n",
                 disposition("Oslo.ovpn-443.ovpn", "Oslo.ovpn-443.ovpn"));

  // A name with no ASCII character before ".ovpn": the endpoint's fallback name.
  root().write("/root/settings.json",
               R"({"ovpn_filename_format": [{"type": "tag", "value": "server_name"}],
                   "tunnel_profiles": [{"id": 5, "name": "تهران", "address": "t.example.test"}]})");
  Download persian = get(with_token("/download_specific_ovpn/alice/main_tunnel/5/1194/udp"));
  EXPECT_EQ(persian.status, 200);
  EXPECT_EQ(persian.disposition,
            disposition("config_5.ovpn", "%D8%AA%D9%87%D8%B1%D8%A7%D9%86.ovpn"));
  EXPECT_NE(persian.body.find("remote t.example.test 1194\n"), std::string::npos);
  EXPECT_NE(persian.body.find("setenv FRIENDLY_NAME \"تهران\"\n"), std::string::npos);

  // The builder's refusals: the panel's not-found page.
  for (const char* path : {"/download_specific_ovpn/alice/node_config/999/1194/udp",
                           "/download_specific_ovpn/alice/elsewhere/0/1194/udp",
                           "/download_specific_ovpn/alice/main_config/0/1194/udp%0Aup%20x"}) {
    SCOPED_TRACE(path);
    Download refused = get(path, admin());
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.disposition, "");
  }
  std::filesystem::remove(root().path("/root/ovpnfiles/alice.ovpn"));
  EXPECT_EQ(get("/download_specific_ovpn/alice/main_config/0/1194/udp", admin()).status, 404);
}

TEST_P(OvpnDownloadsTest, CombinedMultiServerProfile) {
  const int64_t oslo = node("Oslo");
  const std::string multi = with_token("/download_multi_ovpn/alice");
  Download off = get(multi);
  EXPECT_EQ(off.status, 403);
  EXPECT_NE(off.body.find("Multi-server feature is not enabled."), std::string::npos);

  // Entries whose endpoint does not resolve, or whose protocol is no single word, are left out.
  const std::string selection = R"({"multi_server_config": {"enabled": true, "selected_servers": [
      "main_config_0_1194_udp", "node_config_)" +
                                std::to_string(oslo) + R"(_443_tcp",
      "node_config_999_1194_udp", "main_tunnel_5_1194_udp", "main_config_0_1194_udp x"]},
      "tunnel_profiles": [{"id": 5, "name": "T", "address": "t.example.test"}]})";
  root().write("/root/settings.json", selection);
  expect_profile(get(multi),
                 "client\nremote-cert-tls server\nsetenv FRIENDLY_NAME \"old\"\nremote-random\n"
                 "<connection>\n  remote vpn.example.test 1194\n  proto udp\n</connection>\n"
                 "<connection>\n  remote 127.0.191.5 443\n  proto tcp-client\n</connection>\n"
                 "<connection>\n  remote t.example.test 1194\n  proto udp\n</connection>\n"
                 "setenv FRIENDLY_NAME \"alice_multi_server\"\n",
                 disposition("alice_multi_server.ovpn", "alice_multi_server.ovpn"));
  // A node id that is no number is an unexpected error.
  root().write("/root/settings.json",
               R"({"multi_server_config": {"enabled": true,
                   "selected_servers": ["node_config_x_1194_udp"]}})");
  EXPECT_EQ(get(multi).status, 500);

  root().write("/root/settings.json",
               R"({"multi_server_config": {"enabled": true,
                   "selected_servers": ["node_config_999_1194_udp"]}})");
  Download none = get(multi);
  EXPECT_EQ(none.status, 400);
  EXPECT_NE(none.body.find("No valid servers were selected for this configuration."),
            std::string::npos);
  std::filesystem::remove(root().path("/root/ovpnfiles/alice.ovpn"));
  EXPECT_EQ(get(multi).status, 404);
  EXPECT_EQ(get("/download_multi_ovpn/ghost", admin()).status, 404);
}

TEST_P(OvpnDownloadsTest, NodeProfileTakesTheHostOfTheNodesTemplate) {
  const int64_t oslo = node("Oslo 🚀", "2194", "tcp");
  const std::string path = with_token("/download_node_ovpn/alice/" + std::to_string(oslo));
  const std::string named = "setenv FRIENDLY_NAME \"alice - Oslo 🚀\"\n";
  auto profile_for = [](const std::string& host) {
    return "client\nproto tcp\nremote " + host + " 2194\nremote " + host +
           " 2194 tcp\nremote-cert-tls server\nsetenv FRIENDLY_NAME \"old\"\n";
  };
  const std::string names = disposition("alice_Oslo.ovpn", "alice_Oslo%20%F0%9F%9A%80.ovpn");

  standins_->queue("sshpass", {0, "remote oslo.example.test 1194 udp\nremote other 1\n"});
  expect_profile(get(path), profile_for("oslo.example.test") + named, names);
  const auto calls = standins_->calls("sshpass");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv.back(), "grep '^remote ' /etc/openvpn/server/client-common.txt");
  EXPECT_EQ(calls[0].env.at("SSHPASS"), "node-pass");

  // A failed read, a reply of one word and a node that does not answer within 3 s: the node's
  // own address.
  standins_->queue("sshpass", {255, "", "unreachable"});
  expect_profile(get(path), profile_for("127.0.191.5") + named, names);
  standins_->queue("sshpass", {0, "remote\n"});
  expect_profile(get(path), profile_for("127.0.191.5") + named, names);
  standins_->queue("sshpass", {0, "remote late.example.test 1194\n", "", 20});
  const auto started = std::chrono::steady_clock::now();
  expect_profile(get(path), profile_for("127.0.191.5") + named, names);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));

  // No such node, no stored profile: a flash and the panel's index.
  for (const auto& [target, message] :
       {std::pair<std::string, const char*>{"/download_node_ovpn/alice/999", "Node not found!"},
        {"/download_node_ovpn/bob/" + std::to_string(oslo), kNotFound}}) {
    SCOPED_TRACE(target);
    if (target.find("bob") != std::string::npos) user("bob");
    RouteReply reply = send("GET", target, admin());
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.location, "/");
    EXPECT_EQ(reply.session["_flashes"],
              nlohmann::json::array({nlohmann::json::array({"error", message})}));
  }
}

// Each stored field that a profile route puts on a line, holding a line feed, a carriage return
// or a NUL: no profile, and words that name the row and the field (the error page of the
// endpoint route, the flash of the node route); its sound value gives the profile.
TEST_P(OvpnDownloadsTest, AStoredFieldThatWouldBreakItsLineGivesNoProfile) {
  const int64_t oslo = node("Oslo");
  EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE node SET openvpn_display_name = 'Oslo' WHERE id = :id",
                {{"id", oslo}});
  }));
  const std::string id = std::to_string(oslo);
  const std::string endpoint =
      with_token("/download_specific_ovpn/alice/node_config/" + id + "/1194/udp");
  const std::string of_node = with_token("/download_node_ovpn/alice/" + id);
  struct Field {
    const char* column;
    std::string sound;
    std::string path;
  };
  const Field fields[] = {
      {"ip_address", "127.0.191.5", endpoint},
      {"openvpn_display_name", "Oslo", endpoint},
      {"ip_address", "127.0.191.5", of_node},
      {"openvpn_port", "1194", of_node},
      {"protocol", "udp", of_node},
      {"name", "Oslo", of_node},
  };
  auto store = [&](const char* column, const std::string& value) {
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow, std::string("UPDATE node SET ") + column + " = :v WHERE id = :id",
                  {{"v", value}, {"id", oslo}});
    }));
  };
  for (const Field& field : fields) {
    for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
      // PostgreSQL text holds no NUL: that road is SQLite's alone.
      if (tarvo::testing::is_nul(breaker) && engine() == db::Engine::postgres) continue;
      SCOPED_TRACE(std::string(field.column) + " with " + named + " on " + field.path);
      // Short enough for the node's columns of 10 characters.
      const std::string value = field.sound + breaker + "up x";
      store(field.column, value);
      const std::string row =
          line_text::row_name("node", oslo, field.column == std::string("name") ? value : "Oslo");
      const std::string words =
          tarvo::testing::refusal_words(row, field.column, named, "a client profile");
      if (field.path == endpoint) {
        Download refused = get(field.path);
        EXPECT_EQ(refused.status, 500);
        EXPECT_NE(refused.body.find(words), std::string::npos) << refused.body;
        EXPECT_EQ(refused.disposition, "");
        EXPECT_EQ(refused.body.find(value), std::string::npos);
      } else {
        RouteReply refused = send("GET", field.path, nullptr);
        EXPECT_EQ(refused.status, 302);
        EXPECT_EQ(refused.session["_flashes"],
                  nlohmann::json::array({nlohmann::json::array(
                      {"error", "Failed to create node OVPN file: " + words})}));
      }
    }
    store(field.column, field.sound);
    EXPECT_EQ(get(field.path).status, 200);
  }
}

TARVO_ON_BOTH_ENGINES(OvpnDownloadsTest);

}  // namespace
}  // namespace tarvo::app::testing
