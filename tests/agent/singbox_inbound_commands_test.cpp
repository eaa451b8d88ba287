// The agent's inbound commands through its command registry under a temporary root with a
// recording systemctl: the entries of a tag replaced or removed in one write, the bytes of the
// rest kept, the definitions and tags refused, and the reload that follows a write.
#include "agent/singbox_inbound_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/singbox_commands.hpp"
#include "support/json_changes.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace singbox_inbound_commands_test {
namespace {

using pyjson::Json;

// An absolute path. The root_ helpers place it under the temporary root themselves, but
// std::remove knows nothing of that root and needs root_.path(kPath).
constexpr const char* kPath = SINGBOX_AGENT_CONFIG_PATH;

// Two entries share the tag in-1 and sit on either side of the tproxy entry, so a change that
// stops at the first match shows up, as does one that disturbs the order of the rest. The 1.50 and
// the ü are there for the byte checks: a number rewritten through a double would come out as 1.5,
// and an ASCII-only dump would escape the letter.
constexpr const char* kConfig = R"({"log": {"level": "info", "note": "Zürich"},
 "inbounds": [
  {"type": "vless", "tag": "in-1", "listen_port": 443, "users": [{"name": "a", "uuid": "1"}]},
  {"type": "tproxy", "tag": "__routing_tproxy_in__", "ratio": 1.50},
  {"type": "trojan", "tag": "in-1", "users": []},
  {"type": "vmess", "tag": "keep", "users": [{"name": "b", "uuid": "2"}]}
 ],
 "outbounds": [{"type": "direct", "tag": "direct"}]}
)";

// Carries the tag of two stored entries but another port and an empty user list, so a merge with
// the old vless entry would be visible as a leftover user "a".
constexpr const char* kDefinition = R"({"type": "vless", "tag": "in-1", "listen": "0.0.0.0",
  "listen_port": 8443, "users": [], "tls": {"enabled": true, "server_name": "sni"}})";

class SingboxInboundCommandsTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    add_singbox_commands(commands_);
    standins_.install("systemctl");
    root_.write(kPath, kConfig, 0640);
  }

  Json run(const Json& command) { return commands_.run(command); }
  // Takes any JSON value, not just an object, so that the refusal cases can send a malformed
  // definition through it.
  static Json provision(const Json& definition) {
    return Json{{"command", "singbox_inbound_provision"}, {"inbound_definition", definition}};
  }
  static Json remove(const Json& tag) {
    return Json{{"command", "singbox_inbound_remove"}, {"inbound_tag", tag}};
  }
  // Parses the file anew at each call, so it reports what is on disk after a command, in array
  // order. Every entry needs a string tag for this to work.
  std::vector<std::string> tags() const {
    const Json doc = pyjson::loads(root_.read(kPath));
    std::vector<std::string> out;
    for (const Json& item : doc["inbounds"]) out.push_back(item["tag"]);
    return out;
  }
  // Counts the systemctl calls since the start of the test, not since the last check: a count that
  // stays at 1 after a second command means that command reloaded nothing. Any other systemctl
  // line fails the test here.
  size_t reloads() const {
    for (const auto& call : standins_.calls("systemctl")) {
      EXPECT_EQ(call.line(), "systemctl reload tarvo-singbox");
    }
    return standins_.calls("systemctl").size();
  }

  CommandRegistry commands_;
  testing::Standins standins_;
};

TEST_F(SingboxInboundCommandsTest, ProvisionReplacesEveryEntryOfTheTagAtTheEnd) {
  Json result = run(provision(Json::parse(kDefinition)));
  EXPECT_EQ(result, Json::parse(R"({"success": true, "message": "Inbound in-1 provisioned"})"));
  // From in-1, tproxy, in-1, keep both in-1 entries go and the new one is appended, so the others
  // keep their relative order.
  EXPECT_EQ(tags(), (std::vector<std::string>{"__routing_tproxy_in__", "keep", "in-1"}));
  std::string text = root_.read(kPath);
  const Json doc = pyjson::loads(text);
  EXPECT_EQ(doc["inbounds"][2], Json::parse(kDefinition));  // as sent, no users kept
  EXPECT_EQ(doc["inbounds"][1]["users"].size(), 1u);
  // Looked up in the raw text because a parsed comparison would hide the difference: 1.50 and 1.5
  // are the same number once read.
  EXPECT_NE(text.find("\"ratio\": 1.50"), std::string::npos) << text;
  EXPECT_NE(text.find("\"note\": \"Zürich\""), std::string::npos) << text;
  EXPECT_EQ(root_.mode(kPath), 0640);
  EXPECT_EQ(reloads(), 1u);

  // The same definition again changes nothing: no write, no reload.
  EXPECT_EQ(run(provision(Json::parse(kDefinition)))["success"], true);
  EXPECT_EQ(root_.read(kPath), text);
  EXPECT_EQ(reloads(), 1u);
}

TEST_F(SingboxInboundCommandsTest, ProvisionWithoutAFileStartsFromTheSkeleton) {
  // SetUp has already written the file, so it has to go first to reach the case without one.
  std::remove(root_.path(kPath).c_str());
  EXPECT_EQ(run(provision(Json::parse(kDefinition)))["success"], true);
  const Json doc = pyjson::loads(root_.read(kPath));
  EXPECT_EQ(doc["outbounds"], Json::parse(R"([{"type": "direct", "tag": "direct"}])"));
  EXPECT_EQ(tags(), (std::vector<std::string>{"in-1"}));
  // With no earlier file there is no mode to keep, and the new one is readable by its owner only.
  EXPECT_EQ(root_.mode(kPath), 0600);
  EXPECT_EQ(reloads(), 1u);
}

TEST_F(SingboxInboundCommandsTest, RemoveDropsEveryEntryOfTheTag) {
  EXPECT_EQ(run(remove("in-1")),
            Json::parse(R"({"success": true, "message": "Inbound in-1 removed"})"));
  EXPECT_EQ(tags(), (std::vector<std::string>{"__routing_tproxy_in__", "keep"}));
  EXPECT_EQ(root_.mode(kPath), 0640);
  EXPECT_EQ(reloads(), 1u);

  // A tag that is not there, with or without a file: success, nothing written or reloaded.
  std::string text = root_.read(kPath);
  // Both outcomes are a success; only the message tells a removal from a tag that was already
  // gone.
  EXPECT_EQ(run(remove("in-1")),
            Json::parse(R"({"success": true, "message": "Inbound in-1 not present"})"));
  EXPECT_EQ(root_.read(kPath), text);
  std::remove(root_.path(kPath).c_str());
  EXPECT_EQ(run(remove("in-1"))["success"], true);
  // Unlike a provision, a removal without a file must not create the skeleton.
  EXPECT_FALSE(root_.exists(kPath));
  EXPECT_EQ(reloads(), 1u);
}

TEST_F(SingboxInboundCommandsTest, RefusalsChangeNothing) {
  // Changes one key of a valid definition, so each case below can be refused for that key alone.
  auto with = [](const char* key, Json value) {
    return provision(testing::with_changes(Json::parse(kDefinition), {{key, std::move(value)}}));
  };
  // Used as the value in the cases that want the key absent; the refusal then names the value as
  // null.
  const Json missing = Json::value_t::discarded;
  struct Case {
    Json command;
    const char* message;
  };
  // Ports are quoted back as JSON, so the string "443" keeps its quotes and 443.0 its fraction,
  // while a type given as a string appears bare. 0 and 65536 lie just outside the accepted range
  // of 1 to 65535. A number of the right size but the wrong JSON kind, such as 443.0, is refused
  // as well.
  const std::vector<Case> cases = {
      {provision("in-1"), "\"inbound_definition\" must be an object"},
      {Json{{"command", "singbox_inbound_provision"}}, "\"inbound_definition\" must be an object"},
      {with("type", "tuic"), "Unknown inbound type tuic"},
      {with("type", "VLESS"), "Unknown inbound type VLESS"},
      {with("type", missing), "Unknown inbound type null"},
      {with("type", 5), "Unknown inbound type 5"},
      {with("tag", "a"), "Invalid inbound tag"},
      {with("tag", "../in"), "Invalid inbound tag"},
      {with("tag", "in 1"), "Invalid inbound tag"},
      {with("tag", std::string(51, 'x')), "Invalid inbound tag"},
      {with("tag", missing), "Invalid inbound tag"},
      {with("listen_port", 0), "Invalid listen_port 0"},
      {with("listen_port", 65536), "Invalid listen_port 65536"},
      {with("listen_port", -443), "Invalid listen_port -443"},
      {with("listen_port", "443"), "Invalid listen_port \"443\""},
      {with("listen_port", 443.0), "Invalid listen_port 443.0"},
      {with("listen_port", true), "Invalid listen_port true"},
      {with("listen_port", missing), "Invalid listen_port null"},
      {remove("a.b"), "Invalid inbound tag"},
      {remove(7), "Invalid inbound tag"},
      {Json{{"command", "singbox_inbound_remove"}}, "Invalid inbound tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.dump());
    EXPECT_EQ(run(c.command), (Json{{"success", false}, {"message", c.message}}));
  }
  // One check after the loop covers all cases: a write or reload by any of them would still show
  // here.
  EXPECT_EQ(root_.read(kPath), kConfig);
  EXPECT_EQ(reloads(), 0u);

  // The port limits themselves are accepted.
  for (int port : {1, 65535}) EXPECT_EQ(run(with("listen_port", port))["success"], true);
}

TEST_F(SingboxInboundCommandsTest, FilesThatCannotBeChangedAreKept) {
  // In turn: JSON that is cut off, a document that is not an object, inbounds that is not an
  // array, and an inbound that is not an object. None may be taken for an empty configuration,
  // since a provision would then write over it.
  for (const char* file : {R"({"inbounds": [)", R"([1])", R"({"inbounds": {"tag": "in-1"}})",
                           R"({"inbounds": ["in-1"]})"}) {
    SCOPED_TRACE(file);
    root_.write(kPath, file);
    EXPECT_EQ(run(provision(Json::parse(kDefinition)))["success"], false);
    EXPECT_EQ(run(remove("in-1"))["success"], false);
    EXPECT_EQ(root_.read(kPath), file);
  }
  EXPECT_EQ(reloads(), 0u);
}

TEST_F(SingboxInboundCommandsTest, AFailedReloadFailsTheCommandAndIsOwed) {
  // The queued answer serves one call: exit status 1, no output, and an error text that must come
  // back in the command's message. The calls after it succeed.
  standins_.queue("systemctl", {1, "", "Job for tarvo-singbox.service failed"});
  Json result = run(remove("in-1"));
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["message"],
            "systemctl reload tarvo-singbox failed: Job for tarvo-singbox.service failed");
  // The failed reload does not roll the write back: the file already lacks the tag.
  EXPECT_EQ(tags(), (std::vector<std::string>{"__routing_tproxy_in__", "keep"}));
  // The next command changes nothing but still has the server run the written file.
  EXPECT_EQ(run(remove("in-1"))["success"], true);
  // The count of 2 is the failed reload plus one retry. The first of these two removals pays the
  // owed reload, and the second finds nothing owed and runs none.
  EXPECT_EQ(run(remove("in-1"))["success"], true);
  EXPECT_EQ(reloads(), 2u);
}

}  // namespace
}  // namespace singbox_inbound_commands_test
}  // namespace tarvo::agent
