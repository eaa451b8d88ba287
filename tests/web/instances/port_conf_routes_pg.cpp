// The configuration editor of one extra OpenVPN instance through the web application on both
// engines: the main server's file under a temporary root with the recording systemctl, a node's
// through the recording sshpass, whose command lines are read back by an independent shell-word
// splitter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/servers.hpp"
#include "core/session_end_hook.hpp"
#include "db/error_text.hpp"
#include "nodes/remote_write.hpp"
#include "protocols/openvpn/disconnect_hook.hpp"
#include "protocols/openvpn/instance_config.hpp"
#include "support/shell_words.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace port_conf_routes_pg {
namespace {

using pyjson::Json;
using AnyOrder = nlohmann::json;
using ::testing::HasSubstr;
using testing::RouteReply;

constexpr const char* kPath = "/etc/openvpn/server/server-1195-udp.conf";
constexpr const char* kUnit = "openvpn-server@server-1195-udp.service";
// Everything a shell or echo could take for its own.
const std::string kTricky =
    "-n\nport 1195\n# back\\slash \\n \\\\ 'single' \"double\" $HOME $(id) `id` %s\n\n";

class PortConfRoutesTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    root().write("/etc/openvpn/server/server.conf", "port 1194\n");
    instance_ = core::PortProtocol{.public_port = 1195, .protocol = "udp", .management_port = 7600};
    node_ = core::Node{.name = "edge", .ip_address = "127.0.197.7", .ssh_password = "node-pw"};
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::port_protocols().insert(uow, instance_);
      core::nodes().insert(uow, node_);
    }));
  }
  std::string get_path(const std::string& server) {
    return "/get_port_conf/" + std::to_string(instance_.id) + "/" + server;
  }
  std::string save_path(const std::string& server) {
    return "/save_port_conf/" + std::to_string(instance_.id) + "/" + server;
  }
  std::string node_id() { return "node_" + std::to_string(node_.id); }
  RouteReply save(const std::string& server, const Json& body) {
    return post_json(save_path(server), admin(), pyjson::dumps(body));
  }
  // The remote command lines sent so far.
  std::vector<std::string> remote() {
    std::vector<std::string> out;
    for (const tarvo::testing::Call& call : standins_->calls("sshpass")) {
      EXPECT_EQ(call.env.at("SSHPASS"), "node-pw");
      out.push_back(call.argv.back());
    }
    return out;
  }
  static AnyOrder failure(const std::string& message) {
    return {{"success", false}, {"message", message}};
  }
  AnyOrder saved() {
    return {{"success", true},
            {"message", std::string("Configuration saved and service '") + kUnit + "' restarted."}};
  }

  core::PortProtocol instance_;
  core::Node node_;
};

TEST_P(PortConfRoutesTest, RefusalsAndLookups) {
  // Without the main admin's session: the login page, no JSON.
  // (A save without any session meets the CSRF refusal first: no token can match.)
  for (const Json& who : {Json(nullptr), seller(sub_admin())}) {
    EXPECT_EQ(send("GET", get_path("main"), who).status, 302);
    EXPECT_EQ(post_json(save_path("main"), who, R"({"content": "x"})").status,
              who.is_null() ? 403 : 302);
  }
  struct Case {
    std::string server;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"other", 404, "Node not found."},
      {"Main", 404, "Node not found."},
      {"node_999", 404, "Node not found."},
      {"node_999_x", 404, "Node not found."},
      {"node_", 500, "invalid literal for int() with base 10: ''"},
      {"node_x", 500, "invalid literal for int() with base 10: 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(call("GET", get_path(c.server), admin()).json, failure(c.message));
    RouteReply r = save(c.server, {{"content", "x"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, failure(c.message));
  }
  EXPECT_THAT(panel_log(), HasSubstr("Error getting port config: invalid literal"));
  EXPECT_THAT(panel_log(), HasSubstr("Error saving port config: invalid literal"));

  RouteReply unknown = call("GET", "/get_port_conf/999/main", admin());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json, failure("Port instance not found."));
  EXPECT_EQ(post_json("/save_port_conf/999/main", admin(), "not json").json,
            failure("Port instance not found."));

  // Bodies: content missing, null or not text; not an object, not JSON.
  for (const char* body : {R"({})", R"({"content": null})"}) {
    RouteReply r = post_json(save_path("main"), admin(), body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, failure("No content provided."));
  }
  for (const char* body : {R"({"content": 5})", R"({"content": ["a"]})"}) {
    RouteReply r = post_json(save_path("main"), admin(), body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, failure("Content must be text."));
  }
  EXPECT_EQ(post_json(save_path("main"), admin(), R"(["content"])").status, 500);
  EXPECT_EQ(post_json(save_path("main"), admin(), "{").status, 500);
  EXPECT_FALSE(root().exists(kPath));
  EXPECT_TRUE(standins_->calls().empty());
}

TEST_P(PortConfRoutesTest, MainServerFileIsReadAndSavedExactly) {
  // Missing: created from the generated configuration, nothing started.
  std::string generated = openvpn::generate_instance_config(instance_);
  RouteReply first = call("GET", get_path("main"), admin());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json, AnyOrder({{"success", true}, {"content", generated}}));
  EXPECT_EQ(root().read(kPath), generated);
  EXPECT_TRUE(standins_->calls().empty());

  for (const std::string& text : {kTricky, std::string()}) {
    standins_->clear_calls();
    RouteReply r = save("main", {{"content", text}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, saved());
    // The text as sent, with the session end hook it was sent without.
    const std::string stored = openvpn::with_session_end_hook(text);
    EXPECT_EQ(root().read(kPath), stored);
    EXPECT_EQ(standins_->lines(),
              std::vector<std::string>{std::string("systemctl restart ") + kUnit});
    EXPECT_EQ(call("GET", get_path("main"), admin()).json["content"], stored);
  }

  // A failed restart answers 500; the file keeps the new text.
  standins_->reply("systemctl", {.status = 1, .err = "Job failed"});
  RouteReply failed = save("main", {{"content", "port 1195\n"}});
  EXPECT_EQ(failed.status, 500);
  // Said plainly; the command line and its exit status are the log's.
  EXPECT_EQ(failed.json, failure(db::SYSTEM_FAILURE_WORDS));
  EXPECT_THAT(panel_log(), HasSubstr("']' returned non-zero exit status 1."));
  EXPECT_EQ(root().read(kPath), openvpn::with_session_end_hook("port 1195\n"));
  EXPECT_THAT(panel_log(), HasSubstr("Error saving port config: Command "));
}

TEST_P(PortConfRoutesTest, NodeFileIsReadAndWrittenOverSsh) {
  const std::string generated = openvpn::generate_instance_config(instance_);
  // Absent (the test fails): the generated text is written there and answered.
  standins_->queue("sshpass", {.status = 1});
  RouteReply created = call("GET", get_path(node_id() + "_x"), admin());
  EXPECT_EQ(created.json, AnyOrder({{"success", true}, {"content", generated}}));
  std::vector<std::string> sent = remote();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::string("[ -f ") + kPath + " ]");
  auto words = tarvo::testing::shell_words(sent[1]);
  ASSERT_TRUE(words && words->size() > 4);
  EXPECT_EQ((*words)[0], "printf");
  EXPECT_EQ((*words)[2], generated);
  EXPECT_EQ(sent[1], nodes::remote_write_command(kPath, generated));

  // Present: the file as cat gives it, trimmed.
  standins_->clear_calls();
  standins_->reply("sshpass", {.out = "port 1195\nproto udp\n"});
  EXPECT_EQ(call("GET", get_path(node_id()), admin()).json["content"], "port 1195\nproto udp");
  EXPECT_EQ(remote().back(), std::string("cat ") + kPath);
  standins_->queue("sshpass", {});
  standins_->queue("sshpass", {.status = 255, .err = "ssh: connect to host: Connection refused"});
  RouteReply unreadable = call("GET", get_path(node_id()), admin());
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.json["message"],
            "Failed to read config from node: the node did not answer over SSH. Check that it is "
            "running and reachable from this server, then try again.");
  EXPECT_THAT(unreadable.body, ::testing::Not(HasSubstr("sshpass")));

  // A save: the text travels quoted, comes back as one word, then the unit is restarted.
  standins_->reply("sshpass", {});
  for (const std::string& text : {kTricky, std::string()}) {
    standins_->clear_calls();
    RouteReply r = save(node_id(), {{"content", text}});
    EXPECT_EQ(r.json, saved());
    sent = remote();
    ASSERT_EQ(sent.size(), 2u);
    // The session end hook stays named where the node has it.
    EXPECT_EQ(sent[0],
              nodes::remote_write_command(kPath, text, openvpn::with_session_end_hook(text),
                                          core::OPENVPN_SESSION_END_HOOK));
    EXPECT_EQ(sent[1], std::string("systemctl restart ") + kUnit);
  }

  // A failed restart is only a warning; a failed write is a 500 and nothing is restarted.
  standins_->queue("sshpass", {});
  standins_->queue("sshpass", {.status = 5, .err = "Job failed"});
  EXPECT_EQ(save(node_id(), {{"content", "x"}}).json, saved());
  EXPECT_THAT(panel_log(), HasSubstr("Config saved on node edge, but service restart failed: "));
  standins_->clear_calls();
  standins_->queue("sshpass", {.status = 1, .err = "No space left on device"});
  RouteReply unwritten = save(node_id(), {{"content", "x"}});
  EXPECT_EQ(unwritten.status, 500);
  EXPECT_EQ(unwritten.json["message"],
            "Failed to write config on node: the command failed on the node. The panel log has the "
            "detail.");
  EXPECT_THAT(panel_log(), HasSubstr("returned non-zero exit status 1."));
  EXPECT_EQ(remote().size(), 1u);
  EXPECT_THAT(panel_log(), ::testing::Not(HasSubstr("node-pw")));
}

TARVO_ON_BOTH_ENGINES(PortConfRoutesTest);

}  // namespace
}  // namespace port_conf_routes_pg
}  // namespace tarvo::app
