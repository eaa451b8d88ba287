// What a creation could not set up on the main server, named in its reply on every create path
// (the panel's single and bulk add, the REST API's single and bulk create) on both engines: the
// web application behind the real HTTP server on loopback, the real creation service with a
// throw-away OpenVPN PKI, and a main server whose wg1 has no base configuration, a peer store
// that is not JSON, or both in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"
#include "support/user_route_fixture.hpp"
#include "users/batch_node_sync.hpp"
#include "users/openvpn_script_pki.hpp"

namespace tarvo::app {
namespace creation_warnings_pg {
namespace {

using nlohmann::json;
using testing::RouteReply;

class CreationWarningsTest : public testing::UserRouteTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }
  void before_start() override {
    timeutil::use_system_clock();  // creations run on the system clock
    root().write("/root/settings.json",
                 R"({"api_keys": [{"key": "main-key", "is_active": true}]})");
    users::set_batch_sync_pause([](double) {});
    wireguard::reset_wg1_sync_flags();
    // The new users' keys, from the stand-in of wg.
    standins_->reply_to("wg", {"genkey"},
                        {.out = "YGoKDDLKQXlnWiiI+0IuhPg4enMbdIhwrhUCqYVBS2g=\n"});
    standins_->reply_to("wg", {"pubkey"},
                        {.out = "gO6YZT2MmnAQWLW+fuueZXcIOUIbU9JYQwU7C/2AcjI=\n"});
  }
  // The [Peer] sections of the main server's wg1.conf.
  std::size_t wg1_conf_peers() {
    const std::string conf = root().read("/etc/wireguard/wg1.conf");
    std::size_t count = 0;
    for (std::size_t at = conf.find("[Peer]"); at != std::string::npos;
         at = conf.find("[Peer]", at + 1)) {
      ++count;
    }
    return count;
  }
  void before_stop() override {
    web_->post_creation_syncs().drain();
    users::set_batch_sync_pause({});
    wireguard::reset_wg1_sync_flags();
  }
  // The four create paths, each making wg1 users named after `tag`; the reply of each.
  std::vector<std::pair<std::string, RouteReply>> create_everywhere(const std::string& tag) {
    std::vector<std::pair<std::string, RouteReply>> out;
    out.emplace_back(
        "page single",
        call("POST", "/add_user", admin(),
             {{"username", tag + "p"}, {"enable_openvpn", "on"}, {"enable_wg1", "on"}}));
    out.emplace_back("page bulk", call("POST", "/add_user", admin(),
                                       {{"is_bulk", "on"},
                                        {"user_count", "2"},
                                        {"bulk_prefix", tag + "b"},
                                        {"enable_openvpn", "on"},
                                        {"enable_wg1", "on"}}));
    out.emplace_back("REST single",
                     send_with_key("/api/v1/users", "main-key", "POST",
                                   json({{"username", tag + "r"}, {"enable_wg1", true}}).dump(),
                                   "application/json"));
    out.emplace_back(
        "REST bulk",
        send_with_key(
            "/api/v1/users", "main-key", "POST",
            json({{"bulk_count", 2}, {"bulk_prefix", tag + "k"}, {"enable_wg1", true}}).dump(),
            "application/json"));
    web_->post_creation_syncs().drain();
    return out;
  }
};

TEST_P(CreationWarningsTest, ACreateNamesTheWireGuardTheMainServerCouldNotSetUp) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  const std::string no_base =
      "WireGuard is not set up on the main server (it has no wg1_base.conf)";
  const std::string bad_store =
      "the main server's wg1 peer store cannot be read (the panel's log says why)";
  struct Case {
    const char* tag;
    bool base;
    const char* store;  // the peer store's text; null: none
    std::string why;    // "" when the main server can take the peers
  };
  const std::vector<Case> cases = {
      {"nobase", false, nullptr, no_base},
      {"badstore", true, "{not json", bad_store},
      {"ready", true, "{}", ""},
  };
  // Whom each path's warning names: its one user, or the users of its bulk.
  const std::vector<std::string> whom = {"<tag>p", "the 2 new users", "<tag>r", "the 2 new users"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::filesystem::remove(root().path(wireguard::WG1_BASE));
    if (c.base) root().write(wireguard::WG1_BASE, "[Interface]\nPrivateKey = x\n");
    std::filesystem::remove(root().path(wireguard::WG1_PEERS_DB));
    if (c.store) root().write(wireguard::WG1_PEERS_DB, c.store);

    const auto replies = create_everywhere(c.tag);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const auto& [path, reply] = replies[i];
      SCOPED_TRACE(path);
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.json["success"], true) << reply.body;
      const std::string message = reply.json["message"];
      EXPECT_NE(message.find("created"), std::string::npos) << message;
      if (c.why.empty()) {
        EXPECT_FALSE(reply.json.contains("warnings")) << reply.body;
        continue;
      }
      std::string named = whom[i];
      if (named.starts_with("<tag>")) named = c.tag + named.substr(5);
      EXPECT_EQ(reply.json.value("warnings", json()),
                json({"WireGuard was not set up for " + named + ": " + c.why}))
          << reply.body;
    }
    // The warnings are true: wg1 has no peer of these users; once it can take them, it has one
    // for each of the six.
    EXPECT_EQ(wg1_conf_peers(), c.why.empty() ? 6u : 0u);
    std::filesystem::remove(root().path("/etc/wireguard/wg1.conf"));
  }
}

TARVO_ON_BOTH_ENGINES(CreationWarningsTest);

}  // namespace
}  // namespace creation_warnings_pg
}  // namespace tarvo::app
