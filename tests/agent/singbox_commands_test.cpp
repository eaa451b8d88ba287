// The sing-box commands of the agent, run through its command registry under a temporary root
// with a recording systemctl stand-in and a fake Clash API on loopback: the user entries they
// write, the bytes they keep, the reloads they ask for and the values they refuse.
#include "agent/singbox_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

constexpr const char* kPath = "/etc/tarvo-singbox/config.json";

// A hand-written file: its own layout, a number text that a plain reader would rewrite and
// non-ASCII text, four inbounds of the kinds the panel provisions.
constexpr const char* kConfig = R"({"log": {"level": "info", "note": "Zürich"},
 "inbounds": [
  {"type": "vless", "tag": "vless-in", "listen_port": 443,
   "users": [{"name": "carol", "uuid": "u-carol", "flow": "xtls-rprx-vision"},
             {"name": "alice", "uuid": "u-alice", "flow": "xtls-rprx-vision"}]},
  {"type": "vmess", "tag": "vmess-in", "users": []},
  {"type": "trojan", "tag": "trojan-in",
   "users": [{"name": "alice", "password": "p1"}, {"name": " alice", "password": "p2"},
             {"name": "Alice", "password": "p3"}, {"name": "alice", "password": "p4"}]},
  {"type": "shadowsocks", "tag": "ss-in", "method": "2022-blake3-aes-128-gcm", "ratio": 1.50}
 ],
 "outbounds": [{"type": "direct", "tag": "direct"}]}
)";

class SingboxCommandsTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    add_singbox_commands(commands_);
    standins_.install("systemctl");
    root_.write(kPath, kConfig, 0640);
  }

  Json run(const Json& command) { return commands_.run(command); }
  Json ok(const Json& command) {
    Json result = run(command);
    EXPECT_EQ(result["success"], true) << result.dump();
    return result;
  }
  Json doc() const { return pyjson::loads(root_.read(kPath), {.keep_number_text = true}); }
  Json inbound(const std::string& tag) const {
    const Json all = doc();
    for (const Json& item : all["inbounds"])
      if (item["tag"] == tag) return item;
    return nullptr;
  }
  size_t reloads() const {
    size_t count = 0;
    for (const auto& call : standins_.calls("systemctl")) {
      EXPECT_EQ(call.line(), "systemctl reload tarvo-singbox");
      ++count;
    }
    return count;
  }

  static Json action(std::string user, std::string tag, std::string act, Json credential,
                     Json flow = nullptr) {
    return Json{{"command", "singbox_user_action"}, {"username", std::move(user)},
                {"inbound_tag", std::move(tag)},    {"credential", std::move(credential)},
                {"action", std::move(act)},         {"flow", std::move(flow)}};
  }
  static Json sync(std::string tag, Json users) {
    return Json{{"command", "singbox_sync_inbound_users"},
                {"inbound_tag", std::move(tag)},
                {"users", std::move(users)}};
  }

  CommandRegistry commands_;
  testing::Standins standins_;
};

TEST_F(SingboxCommandsTest, AddAppendsTheEntryThatTheInboundTypeCallsFor) {
  struct Case {
    const char* tag;
    Json flow;
    const char* entry;
  } cases[] = {
      {"vless-in", "xtls-rprx-vision",
       R"({"name": "dave", "uuid": "cred", "flow": "xtls-rprx-vision"})"},
      {"vless-in", "", R"({"name": "dave", "uuid": "cred"})"},
      {"vmess-in", "xtls-rprx-vision", R"({"name": "dave", "uuid": "cred"})"},
      {"trojan-in", nullptr, R"({"name": "dave", "password": "cred"})"},
      {"ss-in", nullptr, R"({"name": "dave", "password": "cred"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.flow.dump());
    root_.write(kPath, kConfig, 0640);
    standins_.clear_calls();
    ok(action("  dave ", c.tag, "add", "cred", c.flow));
    Json users = inbound(c.tag)["users"];
    EXPECT_EQ(pyjson::dumps(users.back()), c.entry);
    EXPECT_EQ(reloads(), 1u);
    EXPECT_EQ(root_.mode(kPath), 0640);
  }
  // The inbound without a "users" member gets one, as its last member.
  EXPECT_EQ(inbound("ss-in").items().begin().key(), "type");
  EXPECT_EQ((--inbound("ss-in").end()).key(), "users");
}

TEST_F(SingboxCommandsTest, AddReplacesEveryEntryOfTheNameAndDeleteRemovesThemOnly) {
  ok(action("alice", "trojan-in", "update", "p9"));
  EXPECT_EQ(pyjson::dumps(inbound("trojan-in")["users"]),
            R"([{"name": " alice", "password": "p2"}, {"name": "Alice", "password": "p3"}, )"
            R"({"name": "alice", "password": "p9"}])");
  ok(action("alice", "trojan-in", "delete", nullptr));
  EXPECT_EQ(pyjson::dumps(inbound("trojan-in")["users"]),
            R"([{"name": " alice", "password": "p2"}, {"name": "Alice", "password": "p3"}])");
  EXPECT_EQ(reloads(), 2u);

  // The panel's delete carries five members: no flow.
  ok(Json{{"command", "singbox_user_action"},
          {"username", "carol"},
          {"inbound_tag", "vless-in"},
          {"credential", nullptr},
          {"action", "delete"}});
  EXPECT_EQ(pyjson::dumps(inbound("vless-in")["users"]),
            R"([{"name": "alice", "uuid": "u-alice", "flow": "xtls-rprx-vision"}])");
}

TEST_F(SingboxCommandsTest, ChangesKeepMemberOrderNumberTextsAndNonAsciiText) {
  ok(action("dave", "vmess-in", "add", "u-dave"));
  std::string text = root_.read(kPath);
  EXPECT_NE(text.find("\"ratio\": 1.50\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"note\": \"Zürich\""), std::string::npos) << text;
  EXPECT_EQ(text.find("{\n  \"log\": {\n    \"level\": \"info\""), 0u) << text;
  EXPECT_NE(text.find("\"tag\": \"vless-in\",\n      \"listen_port\": 443,"), std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');

  // Written back in the panel's layout, the same change again leaves the bytes alone.
  ok(action("dave", "vmess-in", "add", "u-dave"));
  EXPECT_EQ(root_.read(kPath), text);
  EXPECT_EQ(reloads(), 1u);
}

TEST_F(SingboxCommandsTest, AChangeOfNothingWritesNothingAndDoesNotReload) {
  ok(action("carol", "vless-in", "update", "u-carol", "xtls-rprx-vision"));  // not last
  ok(action("nobody", "trojan-in", "delete", nullptr));
  ok(action("nobody", "ss-in", "delete", nullptr));  // no users member at all
  ok(sync("vless-in", Json::parse(R"([{"flow": "xtls-rprx-vision", "uuid": "u-alice",
      "name": "alice"}, {"name": "carol", "uuid": "u-carol", "flow": "xtls-rprx-vision"}])")));
  ok(sync("vmess-in", Json::array()));
  ok(sync("ss-in", Json::array()));
  EXPECT_EQ(root_.read(kPath), kConfig);
  EXPECT_EQ(reloads(), 0u);
}

TEST_F(SingboxCommandsTest, SyncStoresTheListAsSentAndAnEmptyListEmptiesIt) {
  Json list =
      Json::parse(R"([{"password": "x", "name": "zed"}, {"name": "amy", "password": "y"}])");
  ok(sync("ss-in", list));
  EXPECT_EQ(inbound("ss-in")["users"], list);
  ok(sync("vless-in", Json::array()));
  EXPECT_EQ(inbound("vless-in")["users"], Json::array());
  EXPECT_EQ(inbound("trojan-in")["users"].size(), 4u);
  EXPECT_EQ(reloads(), 2u);
}

TEST_F(SingboxCommandsTest, InvalidValuesAndUnknownInboundsChangeNothing) {
  Json no_name = action("x", "vless-in", "add", "c");
  no_name.erase("username");
  struct Case {
    Json command;
    const char* message;
  } cases[] = {
      {no_name, "\"username\" must be text"},
      {action("  ", "vless-in", "add", "c"), "\"username\" must not be empty"},
      {action("dave", "", "add", "c"), "\"inbound_tag\" must not be empty"},
      {action("dave", "vless-in", "rename", "c"), "\"action\" must be \"add\" or \"delete\""},
      {action("dave", "vless-in", "add", nullptr), "\"credential\" must be text"},
      {action("dave", "vless-in", "add", ""), "\"credential\" must not be empty"},
      {action("dave", "vless-in", "add", "c", 5), "\"flow\" must be text or null"},
      {action("dave", "nope", "add", "c"), "Inbound nope not found"},
      {action("dave", "nope", "delete", nullptr), "Inbound nope not found"},
      {sync("vless-in", "alice"), "\"users\" must be a list"},
      {sync("vless-in", Json::array({Json::object(), "alice"})), "User 2 is not an object"},
      {sync("nope", Json::array()), "Inbound nope not found"},
      {Json{{"command", "singbox_kill_user"}, {"username", 7}}, "\"username\" must be text"},
  };
  for (const Case& c : cases) {
    Json result = run(c.command);
    EXPECT_EQ(result["success"], false) << c.command.dump();
    EXPECT_EQ(result["message"], c.message) << c.command.dump();
  }
  EXPECT_EQ(root_.read(kPath), kConfig);
  EXPECT_EQ(reloads(), 0u);
}

TEST_F(SingboxCommandsTest, ADamagedOrMissingFileIsNeverWritten) {
  const std::string damaged = std::string(kConfig).substr(0, 200);
  root_.write(kPath, damaged, 0600);
  for (const Json& command :
       {action("dave", "vless-in", "add", "c"), sync("vless-in", Json::array()),
        Json{{"command", "singbox_kill_user"}, {"username", "alice"}}}) {
    Json result = run(command);
    EXPECT_EQ(result["success"], false);
    EXPECT_NE(result["message"].get<std::string>().find("cannot be parsed"), std::string::npos)
        << result.dump();
  }
  EXPECT_EQ(root_.read(kPath), damaged);

  std::remove(root_.path(kPath).c_str());
  EXPECT_EQ(run(action("dave", "vless-in", "add", "c"))["message"], "Inbound vless-in not found");
  EXPECT_FALSE(root_.exists(kPath));
  EXPECT_EQ(reloads(), 0u);
}

TEST_F(SingboxCommandsTest, AFailedReloadFailsTheCommandAndTheNextCommandReloadsAgain) {
  standins_.queue("systemctl", {.status = 1, .err = "Job for tarvo-singbox.service failed.\n"});
  Json result = run(action("dave", "vmess-in", "add", "u-dave"));
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["message"],
            "systemctl reload tarvo-singbox failed: Job for tarvo-singbox.service failed.");
  EXPECT_EQ(inbound("vmess-in")["users"].size(), 1u);  // written all the same

  // The same change again finds the file as it should be, yet the server has not run it.
  ok(action("dave", "vmess-in", "add", "u-dave"));
  EXPECT_EQ(reloads(), 2u);
  ok(action("dave", "vmess-in", "add", "u-dave"));
  EXPECT_EQ(reloads(), 2u);
}

// ---- kills ----

std::string config_with_controller(const std::string& controller, const std::string& secret) {
  Json doc = pyjson::loads(kConfig, {.keep_number_text = true});
  doc["inbounds"].push_back(Json::parse(
      R"({"type": "trojan", "tag": "solo-in", "users": [{"name": "alice", "password": "s"}]})"));
  doc["experimental"] = {{"clash_api", {{"external_controller", controller}}}};
  if (!secret.empty()) doc["experimental"]["clash_api"]["secret"] = secret;
  return pyjson::dumps(doc, {.indent = 2, .ensure_ascii = false});
}

constexpr const char* kConnections = R"({"downloadTotal": 10, "connections": [
  {"id": "c1", "metadata": {"inboundUser": "alice", "type": "vless/vless-in"}},
  {"id": "c2", "metadata": {"inboundUser": "bob", "type": "vless/vless-in"}},
  {"id": "c3", "metadata": {"type": "trojan/solo-in"}},
  {"id": "c4", "metadata": {"type": "trojan/trojan-in"}},
  {"id": "", "metadata": {"inboundUser": "alice"}},
  {"id": "a/b c", "metadata": {"inboundUser": "alice"}},
  {"id": "c7"},
  {"id": "c8", "metadata": {"inboundUser": "alice"}}
]})";

TEST_F(SingboxCommandsTest, KillClosesEveryConnectionOfTheUserWithTheSecret) {
  testing::HttpServer clash(
      [](const testing::HttpRequest& request) {
        if (request.method == "GET") return testing::HttpReply::json(kConnections);
        if (request.path == "/connections/c8") return testing::HttpReply{.status = 404};
        return testing::HttpReply{.status = 204};
      },
      "127.0.62.1");
  root_.write(kPath, config_with_controller("127.0.62.1:" + std::to_string(clash.port()), "s3"));

  Json result = ok(Json{{"command", "singbox_kill_user"}, {"username", " alice "}});
  EXPECT_EQ(result["closed"], 3);
  std::vector<std::string> seen;
  for (const auto& request : clash.requests()) {
    seen.push_back(request.method + " " + request.target);
    EXPECT_EQ(request.header("Authorization"), "Bearer s3");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /connections", "DELETE /connections/c1", "DELETE /connections/c3",
                      "DELETE /connections/a%2Fb%20c", "DELETE /connections/c8"}));
  EXPECT_EQ(reloads(), 0u);
}

TEST_F(SingboxCommandsTest, KillWithoutSecretSendsNoAuthorizationAndReportsAFailedListing) {
  int status = 200;
  testing::HttpServer clash(
      [&status](const testing::HttpRequest&) {
        return testing::HttpReply::json(R"({"connections": null})", status);
      },
      "127.0.62.2");
  root_.write(kPath, config_with_controller("127.0.62.2:" + std::to_string(clash.port()), ""));
  Json command{{"command", "singbox_kill_user"}, {"username", "alice"}};
  EXPECT_EQ(ok(command)["closed"], 0);
  EXPECT_EQ(clash.requests().at(0).header("Authorization"), "");

  status = 500;
  Json result = run(command);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["message"], "The Clash API answered status 500");
}

TEST_F(SingboxCommandsTest, KillSendsNothingToAControllerOffLoopback) {
  testing::HttpServer clash([](const testing::HttpRequest&) { return testing::HttpReply{}; },
                            "127.0.62.3");
  const std::string port = std::to_string(clash.port());
  for (const std::string& controller : std::vector<std::string>{
           "10.0.0.1:" + port, "localhost:" + port, "127.0.62.3", "127.0.62.3:0",
           "127.0.62.3:99999", "[::2]:" + port, ":" + port, "127.0.62.3:" + port + "/x"}) {
    root_.write(kPath, config_with_controller(controller, "s3"));
    Json result = run(Json{{"command", "singbox_kill_user"}, {"username", "alice"}});
    EXPECT_EQ(result["success"], false) << controller;
    EXPECT_EQ(result["message"],
              "The Clash API controller " + controller + " is not a loopback address with a port");
  }
  EXPECT_EQ(clash.request_count(), 0u);
}

}  // namespace
}  // namespace tarvo::agent
