// The ocserv configuration editor through the web application on both engines: the main
// server's file under a temporary root with a recording systemctl, and a node played by the
// sshpass stand-in, whose shell must take the operator's text as data whatever it holds.
#include <unistd.h>

#include <filesystem>

#include "core/model/servers.hpp"
#include "core/session_end_hook.hpp"
#include "protocols/l2tp_cisco/ocserv_hook.hpp"
#include "support/sshpass_node.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace ocserv_editor_pg {
namespace {

using AnyOrder = nlohmann::json;

constexpr const char* kConf = "/etc/ocserv/ocserv.conf";
constexpr const char* kPassword = "Ocserv-Node-Pw-77";

AnyOrder said(bool success, const std::string& message) {
  return {{"success", success}, {"message", message}};
}

class OcservEditorTest : public UserRouteTest {
 protected:
  std::string body(const pyjson::Json& content) {
    return pyjson::dumps(pyjson::Json{{"content", content}});
  }
  std::vector<std::string> systemctl() {
    std::vector<std::string> out;
    for (const auto& c : standins_->calls("systemctl")) out.push_back(c.line());
    return out;
  }
};

TEST_P(OcservEditorTest, MainServerFileIsReadAndReplacedAsText) {
  RouteReply missing = call("GET", "/get_cisco_conf", admin());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, said(false, "ocserv.conf file not found. Is Cisco installed?"));

  root().write(kConf, "tcp-port = 443\n", 0640);
  EXPECT_EQ(call("GET", "/get_cisco_conf", admin()).json,
            AnyOrder({{"success", true}, {"content", "tcp-port = 443\n"}}));

  for (const std::string& sent : {std::string("auth = \"plain\"\n# é $x `y`"), std::string()}) {
    RouteReply saved = post_json("/save_cisco_conf", admin(), body(sent));
    EXPECT_EQ(saved.json, said(true, "Cisco config saved. Service restarted."));
    // The text as sent, with the session end hook it was sent without.
    EXPECT_EQ(root().read(kConf), l2tp_cisco::with_ocserv_session_end_hook(sent));
    EXPECT_EQ(root().mode(kConf), 0640);
  }
  EXPECT_EQ(systemctl(),
            (std::vector<std::string>{"systemctl restart ocserv", "systemctl restart ocserv"}));

  standins_->clear_calls();
  for (const std::string& refused : {std::string("{}"), body(nullptr)}) {
    RouteReply r = post_json("/save_cisco_conf", admin(), refused);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, said(false, "No content provided."));
  }
  RouteReply number = post_json("/save_cisco_conf", admin(), body(5));
  EXPECT_EQ(number.status, 500);
  EXPECT_TRUE(number.json["message"].get<std::string>().starts_with("An error occurred: "));
  EXPECT_EQ(root().read(kConf), l2tp_cisco::with_ocserv_session_end_hook(""));
  EXPECT_TRUE(systemctl().empty());

  // A restart that fails after the write: the new text stays, the reply says why.
  standins_->reply("systemctl", {1, "", "Job for ocserv.service failed."});
  RouteReply failed = post_json("/save_cisco_conf", admin(), body("x = 1"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.json["message"].get<std::string>().starts_with("An error occurred: "));
  EXPECT_EQ(root().read(kConf), l2tp_cisco::with_ocserv_session_end_hook("x = 1"));
  EXPECT_NE(panel_log().find("Error saving ocserv.conf: "), std::string::npos);
  EXPECT_EQ(call("GET", "/get_cisco_conf", seller(sub_admin())).status, 302);
}

class OcservNodeEditorTest : public OcservEditorTest {
 protected:
  void before_start() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the node stand-in needs root";
    node_tools_ = std::make_unique<tarvo::testing::Standins>(std::vector<std::string>{"systemctl"});
    node_ = std::make_unique<tarvo::testing::SshpassNode>(kPassword, node_tools_.get());
  }
  void before_stop() override {
    node_.reset();
    node_tools_.reset();
  }
  int64_t node(const std::string& name = "edge-1", const std::string& password = kPassword) {
    core::Node row;
    row.name = name;
    row.ip_address = "127.1.9." + std::to_string(11 + made_++);
    row.ssh_password = password;
    row.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    return row.id;
  }
  std::string save_path(int64_t id) { return "/save_node_cisco_conf/" + std::to_string(id); }

  std::unique_ptr<tarvo::testing::Standins> node_tools_;
  std::unique_ptr<tarvo::testing::SshpassNode> node_;
};

TEST_P(OcservNodeEditorTest, TextReachesTheNodeLiterallyWhateverItHolds) {
  const int64_t id = node();
  const std::string texts[] = {
      "",
      "plain-word",
      "it's \"quoted\"",
      "$(touch /pwned) `touch /pwned2` ${HOME} ; rm -rf /x && echo no",
      "line one\nline two\n\n",
      "-n",
      "back\\slash\\n %s %%",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    RouteReply r = post_json(save_path(id), admin(), body(text));
    EXPECT_EQ(r.json, said(true, "Cisco configuration for 'edge-1' saved and service restarted."));
    EXPECT_EQ(node_->read(kConf), text + "\n");
  }
  EXPECT_FALSE(node_->exists("/pwned"));
  EXPECT_FALSE(node_->exists("/pwned2"));
  EXPECT_FALSE(node_->exists("/etc/ocserv/ocserv.conf.trvtmp"));

  // A node with the session end hook keeps it named, whatever the text was saved without.
  node_->write(core::OCSERV_SESSION_END_HOOK, "#!/bin/sh\n");
  std::filesystem::permissions(node_->path(core::OCSERV_SESSION_END_HOOK),
                               std::filesystem::perms::owner_all);
  for (const std::string text : {"auth = plain", "disconnect-script = /usr/local/bin/own"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(post_json(save_path(id), admin(), body(text)).json["success"], true);
    EXPECT_EQ(node_->read(kConf), l2tp_cisco::with_ocserv_session_end_hook(text) + "\n");
  }
  EXPECT_EQ(node_->read(kConf), "disconnect-script = /usr/local/bin/own\n");

  node_->write(kConf, "\n\nauth = plain\n");
  EXPECT_EQ(call("GET", "/get_node_cisco_conf/" + std::to_string(id), admin()).json,
            AnyOrder({{"success", true}, {"content", "auth = plain"}}));
}

TEST_P(OcservNodeEditorTest, FailedStepsAreReportedWithoutThePassword) {
  const int64_t id = node();
  for (const char* path : {"/get_node_cisco_conf/999", "/save_node_cisco_conf/999"}) {
    RouteReply r =
        path[1] == 'g' ? call("GET", path, admin()) : post_json(path, admin(), body("x"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json, said(false, "Node not found"));
  }
  RouteReply none = post_json(save_path(id), admin(), "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json, said(false, "No content provided."));
  EXPECT_TRUE(node_->calls().empty());

  node_->fail_commands_containing("systemctl restart ocserv", 1, "restart failed");
  RouteReply restart = post_json(save_path(id), admin(), body("a = b"));
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(restart.json, said(true, "Config saved, but failed to restart Cisco on node."));
  EXPECT_EQ(node_->read(kConf), "a = b\n");

  node_->fail_commands_containing("ocserv.conf", 1, "disk full");
  const size_t before = node_->commands().size();
  RouteReply write = post_json(save_path(id), admin(), body("c = d"));
  EXPECT_EQ(write.status, 200);
  EXPECT_EQ(write.json["success"], false);
  EXPECT_TRUE(write.json["message"].get<std::string>().starts_with("Failed to write config: "));
  EXPECT_EQ(node_->commands().size(), before + 1);  // no restart after a failed write
  EXPECT_EQ(node_->read(kConf), "a = b\n");

  RouteReply read = call("GET", "/get_node_cisco_conf/" + std::to_string(id), admin());
  EXPECT_EQ(read.status, 500);
  EXPECT_TRUE(read.json["message"].get<std::string>().starts_with("Could not read config: "));

  const int64_t locked = node("edge-2", "Wrong-Pw-Not-Shown");
  RouteReply refused = call("GET", "/get_node_cisco_conf/" + std::to_string(locked), admin());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body.find("Wrong-Pw-Not-Shown"), std::string::npos);
  EXPECT_EQ(refused.body.find(kPassword), std::string::npos);
}

TARVO_ON_BOTH_ENGINES(OcservEditorTest);
TARVO_ON_BOTH_ENGINES(OcservNodeEditorTest);

}  // namespace
}  // namespace ocserv_editor_pg
}  // namespace tarvo::app::testing
