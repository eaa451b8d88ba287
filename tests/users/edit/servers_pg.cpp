// A stored user edit on the servers, on both engines: the main server's credential files and
// per-client file under the temporary root (the real ocpasswd, recording stand-ins for the
// tools that change the host), and fake node agents on 127.0.173.x, one of which fails.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "users/edit/user_edit_fixture.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;
using testing::HttpReply;
using testing::HttpRequest;
using testing::UserEditTest;

class EditServersTest : public UserEditTest {
 protected:
  std::string ccd(const std::string& name) { return openvpn_client_files(name).ccd_file; }
  bool has_line(const char* file, const std::string& prefix) {
    if (!root().exists(file)) return false;
    return root().read(file).find("\n" + prefix) != std::string::npos ||
           root().read(file).rfind(prefix, 0) == 0;
  }
  size_t count(const std::vector<std::string>& names, const std::string& line) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), line));
  }
  bool any_starts(const std::vector<std::string>& names, const std::string& start) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return n.rfind(start, 0) == 0; });
  }
};

TEST_P(EditServersTest, AnEditAcrossEveryProtocolReachesItsNodesPastAFailingAgent) {
  block_in(173, 1, 101);
  int64_t kept = node(1);
  int64_t removed = node(2);
  int64_t added = node(3);
  int64_t offline = node(4, "offline");
  listen(3, [](const HttpRequest&) { return HttpReply::json(R"({"error": "boom"})", 500); });
  const std::string before =
      std::to_string(kept) + "," + std::to_string(removed) + "," + std::to_string(offline);
  user("alice", before);
  root().write(ccd("alice"), "");

  EditResult result =
      edit("alice",
           Json{{"enable_l2tp", true},
                {"l2tp_password", "pw-one"},
                {"enable_cisco", "on"},
                {"cisco_password", "pw-two"},
                {"enable_wg1", true},
                {"enable_singbox", true},
                {"enable_openvpn", false},
                {"selected_nodes", Json::array({std::to_string(kept), std::to_string(added)})}});
  ASSERT_TRUE(result.ok) << result.message;

  // The main server.
  EXPECT_TRUE(has_line(l2tp_cisco::L2TP_CHAP_SECRETS_PATH, "\"alice\""));
  EXPECT_NE(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find("pw-one"), std::string::npos);
  EXPECT_TRUE(has_line(l2tp_cisco::CISCO_OCPASSWD_PATH, "alice:"));
  EXPECT_FALSE(root().exists(ccd("alice")));

  // The kept node: the OpenVPN withdrawal (kill, delete_ccd), the second delete_ccd of the
  // local application, the credentials, and the enable.
  std::vector<std::string> at_kept = command_names(1);
  EXPECT_EQ(count(at_kept, "delete_ccd"), 2u);
  EXPECT_GE(count(at_kept, "kill"), 1u);
  EXPECT_TRUE(any_starts(at_kept, "l2tp_single_action cisco_single_action wg1_peer_action"));
  ASSERT_FALSE(at_kept.empty());
  EXPECT_EQ(at_kept.back(), "enable_user");

  // The node taken away: cleaned, then disabled.
  std::vector<std::string> at_removed = command_names(2);
  EXPECT_TRUE(any_starts(at_removed, "l2tp_single_action cisco_single_action wg1_peer_action"));
  EXPECT_GE(count(at_removed, "delete_ccd"), 2u);
  ASSERT_FALSE(at_removed.empty());
  EXPECT_EQ(at_removed.back(), "disable_user kill delete_ccd");

  // The added node failed every request, yet it was asked and the edit went on to its end.
  EXPECT_GE(requests(3), 2u);
  EXPECT_EQ(requests(4), 0u);
  // It is named in the answer, and so is the node that was offline.
  const std::string later = "); it is brought up to date when it answers again";
  EXPECT_EQ(
      result.warnings,
      (std::vector<std::string>{
          "Node n3 was not reached (500 Error for url: http://" + address(3) + ":7506" + later,
          "Node n4 was not reached (the last check found it offline" + later}));
  EXPECT_EQ(result.message, "User updated; " + result.warnings[0] + "; " + result.warnings[1]);
  std::vector<core::UserLog> entries = audit("UPDATE");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].details.value_or("").find("enable_openvpn: True -> False"),
            std::string::npos);
  core::User row = reload("alice");
  EXPECT_EQ(row.allowed_nodes, std::to_string(kept) + "," + std::to_string(added));
  EXPECT_FALSE(row.wg1_ip.value_or("").empty());
}

TEST_P(EditServersTest, ADisableTakesTheUserOffTheMainServerAndItsNodes) {
  block_in(173, 11, 111);
  int64_t id = node(1);
  user("bob", std::to_string(id));
  root().write(ccd("bob"), "push \"route 10.0.0.0\"\n");
  ASSERT_TRUE(edit("bob", Json{{"enable_l2tp", true}, {"l2tp_password", "pw"}}).ok);
  // Enabled with OpenVPN on: the per-client file is there and empty.
  EXPECT_EQ(root().read(ccd("bob")), "");
  EXPECT_TRUE(has_line(l2tp_cisco::L2TP_CHAP_SECRETS_PATH, "\"bob\""));
  EXPECT_EQ(command_names(1).back(), "upload_ccd enable_user");

  EditResult result = edit("bob", Json{{"is_disabled", true}});
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_FALSE(root().exists(ccd("bob")));
  EXPECT_FALSE(has_line(l2tp_cisco::L2TP_CHAP_SECRETS_PATH, "\"bob\""));
  std::vector<std::string> names = command_names(1);
  EXPECT_TRUE(any_starts(names, "l2tp_single_action"));
  EXPECT_EQ(names.back(), "disable_user kill delete_ccd");
  bool killed_locally = false;
  for (const auto& call : standins_->calls("occtl")) {
    killed_locally |= call.line() == "occtl disconnect user bob";
  }
  EXPECT_TRUE(killed_locally);
}

TARVO_ON_BOTH_ENGINES(EditServersTest);

}  // namespace
}  // namespace tarvo::users
