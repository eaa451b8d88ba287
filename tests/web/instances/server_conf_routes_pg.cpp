// The OpenVPN server.conf editors of the main server and of a node through the web application
// on both engines: the main server's file under a temporary root with the recording systemctl, a
// node's through the recording sshpass, whose write command is then run by a real shell on a file
// of the test.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "core/model/servers.hpp"
#include "core/session_end_hook.hpp"
#include "db/error_text.hpp"
#include "nodes/remote_write.hpp"
#include "protocols/openvpn/disconnect_hook.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace server_conf_routes_pg {
namespace {

using pyjson::Json;
using AnyOrder = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RouteReply;

constexpr const char* kConf = "/etc/openvpn/server/server.conf";
constexpr const char* kRestart = "systemctl restart openvpn-server@server.service";
// What echo or a shell could take for its own: a leading -n, backslashes, quotes, $, line ends.
const std::string kTricky =
    "-n\nport 1194\n# back\\slash \\n \\\\ 'single' \"double\" $HOME $(id) `id` %s\n\n";

AnyOrder failure(const std::string& message) {
  return {{"success", false}, {"message", message}};
}
AnyOrder told(bool success, const std::string& message) {
  return {{"success", success}, {"message", message}};
}

class ServerConfRoutesTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    node_ = core::Node{.name = "edge", .ip_address = "127.0.232.250", .ssh_password = "node-pw"};
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node_); }));
  }
  std::string node_path(const char* view) { return std::string("/") + view + "/" + id(); }
  std::string id() { return std::to_string(node_.id); }
  RouteReply save_main(const Json& body) {
    return post_json("/save_server_conf", admin(), pyjson::dumps(body));
  }
  RouteReply save_node(const Json& body) {
    return post_json(node_path("save_node_conf"), admin(), pyjson::dumps(body));
  }
  // The remote command lines sent so far, each with the node's password in SSHPASS only.
  std::vector<std::string> remote() {
    std::vector<std::string> out;
    for (const tarvo::testing::Call& call : standins_->calls("sshpass")) {
      EXPECT_EQ(call.env.at("SSHPASS"), "node-pw");
      EXPECT_THAT(call.argv, Not(::testing::Contains("node-pw")));
      out.push_back(call.argv.back());
    }
    return out;
  }
  // What a node's shell makes of a write command: run by sh on a file of the test in place of
  // the node's server.conf, which then holds the previous text `before`.
  // The node has the session end hook when `hooked`.
  std::string written_by(const std::string& command, bool hooked = false,
                         const std::string& before = "old\n") {
    const std::string local = root().path("/node/server.conf");
    root().write("/node/server.conf", before);
    const std::string hook = root().path("/node/tarvo-session-end");
    std::filesystem::remove(hook);
    if (hooked) {
      root().write("/node/tarvo-session-end", "#!/bin/sh\n");
      std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    }
    std::string script = command;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{kConf, local},
                                   {"[ -x " + proc::shell_quote(core::OPENVPN_SESSION_END_HOOK),
                                    "[ -x " + proc::shell_quote(hook)}}) {
      for (std::size_t at; (at = script.find(from)) != std::string::npos;)
        script.replace(at, from.size(), to);
    }
    proc::Result r = proc::run({"sh", "-c", script});
    EXPECT_TRUE(r.ok()) << r.err;
    return root().read("/node/server.conf");
  }

  core::Node node_;
};

TEST_P(ServerConfRoutesTest, OnlyTheMainAdminReachesTheEditors) {
  const int64_t shop = sub_admin();
  for (const Json& who : {Json(nullptr), seller(shop)}) {
    SCOPED_TRACE(pyjson::dumps(who));
    EXPECT_EQ(send("GET", "/get_server_conf", who).status, 302);
    EXPECT_EQ(send("GET", node_path("get_node_conf"), who).status, 302);
    // Without a session no CSRF token can match: the CSRF refusal comes first.
    const int refused = who.is_null() ? 403 : 302;
    EXPECT_EQ(post_json("/save_server_conf", who, R"({"content": "x"})").status, refused);
    EXPECT_EQ(post_json(node_path("save_node_conf"), who, R"({"content": "x"})").status, refused);
  }
  EXPECT_EQ(send("GET", "/get_node_conf/-1", admin()).status, 404);
  EXPECT_FALSE(root().exists(kConf));
  EXPECT_TRUE(standins_->calls().empty());
}

TEST_P(ServerConfRoutesTest, MainServerFileIsReplacedWhole) {
  RouteReply missing = call("GET", "/get_server_conf", admin());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, failure("server.conf file not found."));

  root().write(kConf, "port 1194\n", 0640);
  ASSERT_EQ(::chown(root().path(kConf).c_str(), 1234, 1235), 0);
  for (const std::string& text : {kTricky, std::string()}) {
    standins_->clear_calls();
    RouteReply r = save_main({{"content", text}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, told(true, "Configuration saved. OpenVPN service restarted."));
    // The text as sent, with the session end hook it was sent without.
    const std::string stored = openvpn::with_session_end_hook(text);
    EXPECT_EQ(root().read(kConf), stored);
    EXPECT_EQ(standins_->lines(), std::vector<std::string>{kRestart});
    RouteReply read = call("GET", "/get_server_conf", admin());
    EXPECT_EQ(read.json, AnyOrder({{"success", true}, {"content", stored}}));
  }
  // Mode and owner stay those of the file replaced.
  struct stat st {};
  ASSERT_EQ(::stat(root().path(kConf).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 1235u);

  // A failed restart is a 500; the new text stays.
  standins_->reply("systemctl", {.status = 1, .err = "Job failed"});
  RouteReply failed = save_main({{"content", "port 1195\n"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json, failure(std::string("An error occurred: ") + db::SYSTEM_FAILURE_WORDS));
  EXPECT_THAT(panel_log(), HasSubstr("returned non-zero exit status 1."));
  EXPECT_EQ(root().read(kConf), openvpn::with_session_end_hook("port 1195\n"));
  EXPECT_THAT(panel_log(), HasSubstr("Error saving server.conf: Command "));

  // A file that cannot be read as a file: 500 with the error, logged.
  std::filesystem::remove(root().path(kConf));
  std::filesystem::create_directories(root().path(kConf));
  RouteReply unreadable = call("GET", "/get_server_conf", admin());
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.json["success"], false);
  EXPECT_THAT(panel_log(), HasSubstr("Error reading server.conf: "));
}

// Refused texts and bodies leave the previous file and start nothing.
TEST_P(ServerConfRoutesTest, RefusedContentKeepsThePreviousFiles) {
  root().write(kConf, "port 1194\n");
  for (const char* body : {R"({})", R"({"content": null})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post_json("/save_server_conf", admin(), body).json, failure("No content provided."));
    RouteReply r = post_json(node_path("save_node_conf"), admin(), body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, failure("No content provided."));
  }
  struct Case {
    std::string body, reason;
  };
  const Case cases[] = {
      {R"({"content": 5})", "the content must be text"},
      {R"({"content": ["port 1195"]})", "the content must be text"},
      {R"({"content": "port 1195\u0000"})", "the content holds a NUL character"},
      {pyjson::dumps(Json{{"content", std::string(1024 * 1024 + 1, 'x')}}),
       "the content is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    RouteReply main = post_json("/save_server_conf", admin(), c.body);
    EXPECT_EQ(main.status, 500);
    EXPECT_EQ(main.json, failure("An error occurred: " + c.reason));
    RouteReply node = post_json(node_path("save_node_conf"), admin(), c.body);
    EXPECT_EQ(node.status, 200);
    EXPECT_EQ(node.json, failure("An error occurred: " + c.reason));
  }
  // Exactly 1 MiB is still taken.
  EXPECT_EQ(save_main({{"content", std::string(1024 * 1024, 'x')}}).status, 200);
  root().write(kConf, "port 1194\n");
  standins_->clear_calls();
  // Bytes that are not UTF-8, a body that is not an object, not JSON at all.
  for (const std::string& body :
       {std::string("{\"content\": \"port \xff\"}"), std::string("[1]"), std::string("{")}) {
    RouteReply r = post_json("/save_server_conf", admin(), body);
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(r.json["message"].get<std::string>(), ::testing::StartsWith("An error occurred: "));
  }
  EXPECT_EQ(root().read(kConf), "port 1194\n");
  EXPECT_TRUE(standins_->calls().empty());
}

TEST_P(ServerConfRoutesTest, NodeFileIsReadAndWrittenOverSsh) {
  for (const char* view : {"get_node_conf", "save_node_conf"}) {
    RouteReply r = view[0] == 'g'
                       ? call("GET", std::string("/") + view + "/999", admin())
                       : post_json(std::string("/") + view + "/999", admin(), "not json");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json, failure("Node not found"));
  }

  standins_->reply("sshpass", {.out = "  port 1194\nproto udp\n\n"});
  RouteReply read = call("GET", node_path("get_node_conf"), admin());
  EXPECT_EQ(read.json, AnyOrder({{"success", true}, {"content", "port 1194\nproto udp"}}));
  EXPECT_EQ(remote(), std::vector<std::string>{std::string("cat ") + kConf});
  standins_->queue("sshpass", {.status = 255, .err = "ssh: connect to host: Connection refused"});
  RouteReply unread = call("GET", node_path("get_node_conf"), admin());
  EXPECT_EQ(unread.status, 500);
  // Said in plain words; the command line and its exit status are the log's.
  EXPECT_EQ(unread.json["message"],
            "Could not read config: the node did not answer over SSH. Check that it is running "
            "and reachable from this server, then try again.");
  EXPECT_THAT(unread.body, Not(HasSubstr("sshpass")));
  EXPECT_THAT(panel_log(), HasSubstr("returned non-zero exit status 255."));

  // A save: the text arrives exactly, with one line end, then the service is restarted.
  standins_->reply("sshpass", {});
  for (const std::string& text : {kTricky, std::string()}) {
    standins_->clear_calls();
    RouteReply r = save_node({{"content", text}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, told(true,
                           "Configuration for node 'edge' saved successfully. OpenVPN service "
                           "restarted."));
    std::vector<std::string> sent = remote();
    ASSERT_EQ(sent.size(), 2u);
    // The session end hook stays named where the node has it.
    EXPECT_EQ(written_by(sent[0]), text + "\n");
    EXPECT_EQ(written_by(sent[0], true), openvpn::with_session_end_hook(text) + "\n");
    EXPECT_EQ(sent[1], kRestart);
  }

  // A failed restart still counts as saved; a failed write restarts nothing.
  standins_->queue("sshpass", {});
  standins_->queue("sshpass", {.status = 5, .err = "Job failed"});
  EXPECT_EQ(save_node({{"content", "x"}}).json,
            told(true,
                 "Configuration saved, but failed to restart OpenVPN service on the node. Please "
                 "restart it manually."));
  standins_->clear_calls();
  standins_->queue("sshpass", {.status = 1, .err = "No space left on device"});
  RouteReply unwritten = save_node({{"content", "x"}});
  EXPECT_EQ(unwritten.status, 200);
  EXPECT_EQ(unwritten.json["success"], false);
  EXPECT_EQ(unwritten.json["message"],
            "Failed to write config: the command failed on the node. The panel log has the "
            "detail.");
  EXPECT_THAT(unwritten.body, Not(HasSubstr("exit status")));
  EXPECT_THAT(panel_log(), HasSubstr("returned non-zero exit status 1."));
  EXPECT_EQ(remote().size(), 1u);
  EXPECT_THAT(panel_log(), Not(HasSubstr("node-pw")));
}

TARVO_ON_BOTH_ENGINES(ServerConfRoutesTest);

}  // namespace
}  // namespace server_conf_routes_pg
}  // namespace tarvo::app
