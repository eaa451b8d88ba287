// How a held server key that the catalogue does not list is named, on both engines: from the
// node, tunnel or settings that still name it, with why it is not offered now.
#include "subscription/server_key_names.hpp"

#include <gtest/gtest.h>

#include "server_lists_fixture.hpp"

namespace tarvo::subscription {
namespace {

class ServerKeyNamesTest : public ServerListsTest {
 protected:
  UnlistedServer named(const std::string& key) {
    db::UnitOfWork uow(database());
    return describe_unlisted_server(uow, core::load_settings(), key);
  }
};

TEST_P(ServerKeyNamesTest, EveryKeyFormByTheNamesPeopleGave) {
  int64_t fjord = 0;
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    fjord = core::node_tunnel_profiles(uow, oslo).front().id;
    core::Node installing = *core::nodes().get(uow, fra);
    installing.status = "installing";
    core::nodes().update(uow, installing);
  }));
  struct Case {
    std::string key, label, reason;
  } cases[] = {
      {"node_config_" + id(oslo), "Node: Oslo - Direct", "the node Oslo is offline"},
      {"node_config_" + id(fra), "Node: Frankfurt - Direct",
       "the node Frankfurt is not online (installing)"},
      {"node_config_" + id(ams), "Node: Amsterdam - Direct",
       "the direct connection of node Amsterdam is hidden"},
      {"node_config_999", "A deleted node", "the node was deleted"},
      {"node_tunnel_" + id(fjord), "Node: Oslo - Tunnel: Fjord", "the node Oslo is offline"},
      {"node_tunnel_" + id(front), "Node: Amsterdam - Tunnel: Front", "the tunnel Front is hidden"},
      {"node_tunnel_999", "A deleted tunnel", "the tunnel was deleted"},
      {"main_config_0", "Tehran - Direct (Main)",
       "the direct connection of Tehran is hidden in the settings"},
      {"main_tunnel_" + id(OFF), "Tehran - Tunnel: Off", "the tunnel Off is hidden"},
      {"main_tunnel_5", "A deleted tunnel", "the tunnel was deleted"},
      {"multi_server_0", "Multi-Config (High Availability)",
       "the multi-server profile is switched off"},
      {"node_config_x", "An unknown server", "the panel does not know this server"},
      {"<s>srv</s>", "An unknown server", "the panel does not know this server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const UnlistedServer got = named(c.key);
    EXPECT_EQ(got.label, c.label);
    EXPECT_EQ(got.reason, c.reason);
  }
  EXPECT_EQ(unlisted_server_note(named("node_config_999")),
            "Its users are not offered this server now: the node was deleted.");
}

TARVO_ON_BOTH_ENGINES(ServerKeyNamesTest);

}  // namespace
}  // namespace tarvo::subscription
