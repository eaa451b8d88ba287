// A user's subscription links on both engines, over endpoint addresses given per tag: the tag
// order, inactive, missing and failing inbounds, the address split, the remark, the lists that
// give nothing (and then make no credentials), and credentials that concurrent first fetches
// agree on.
#include "subscription/links.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "subscription/share_links.hpp"
#include "support/db_engines.hpp"
#include "support/line_breakers.hpp"
#include "users/singbox_credentials.hpp"

namespace tarvo::subscription {
namespace {

class SubscriptionLinksTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::server_tables());
    db::create_all(database(), core::user_tables());
    log::setup_panel_log(root().path("/panel.log"));
  }
  void TearDown() override {
    log::reset_for_tests();
    EngineTest::TearDown();
  }

  core::SingboxInbound inbound(const std::string& tag, const std::string& type, int port,
                               const std::string& display_name, bool active = true) {
    core::SingboxInbound row;
    row.tag = tag;
    row.type = type;
    row.listen_port = port;
    row.display_name = display_name;
    row.is_active = active;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::singbox_inbounds().insert(uow, row); }));
    return row;
  }
  core::User user(const std::string& name, const std::optional<std::string>& tags,
                  bool enabled = true) {
    core::User row;
    row.username = name;
    row.enable_singbox = enabled;
    row.allowed_singbox_inbounds = tags;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::users().insert(uow, row); }));
    return row;
  }
  core::User stored(int64_t id) {
    db::UnitOfWork uow(database());
    return *core::users().get(uow, id);
  }
};

// Endpoint entries of the given addresses.
std::vector<pyjson::Json> at(std::initializer_list<const char*> addresses) {
  std::vector<pyjson::Json> entries;
  for (const char* address : addresses) entries.push_back({{"address", address}});
  return entries;
}

TEST_P(SubscriptionLinksTest, LinksByTagThenEndpoint) {
  const core::SingboxInbound vl = inbound("vl", "vless", 443, "Main VLESS");
  const core::SingboxInbound tr = inbound("tr", "trojan", 8443, "");
  inbound("off", "vless", 443, "Off", false);
  inbound("none", "vless", 443, "Nowhere");
  inbound("boom", "vless", 443, "Boom");
  core::User alice =
      user("alice", R"(["vl", "gone", "off", "none", "boom", 7, true, null, "tr", "vl"])");
  std::vector<std::string> asked;
  const InboundAddresses addresses = [&](db::UnitOfWork&, const core::User& u,
                                         const std::string& tag) -> std::vector<pyjson::Json> {
    EXPECT_EQ(u.username, "alice");
    asked.push_back(tag);
    if (tag == "boom") throw std::runtime_error("no list");
    if (tag == "vl")
      return at({"vpn.example.com:443", "[2001:db8::1]:2053", "tunnel.example.com:"});
    if (tag == "tr") return at({"node.example.com:9443"});
    return {};
  };
  db::UnitOfWork uow(database());
  const std::vector<std::string> links = get_user_singbox_subscription_links(uow, alice, addresses);

  const core::User after = stored(alice.id);
  ASSERT_TRUE(after.singbox_uuid && after.singbox_password);
  EXPECT_EQ(alice.singbox_uuid, after.singbox_uuid);
  EXPECT_EQ(alice.singbox_password, after.singbox_password);
  const std::string& uuid = *after.singbox_uuid;
  const std::vector<std::string> vl_links = {
      build_share_link(vl, uuid, "vpn.example.com", "443", "alice-Main VLESS"),
      build_share_link(vl, uuid, "[2001:db8::1]", "2053", "alice-Main VLESS"),
      build_share_link(vl, uuid, "tunnel.example.com", "443", "alice-Main VLESS"),
  };
  std::vector<std::string> expected = vl_links;
  expected.push_back(
      build_share_link(tr, *after.singbox_password, "node.example.com", "9443", "alice-tr"));
  expected.insert(expected.end(), vl_links.begin(), vl_links.end());
  EXPECT_EQ(links, expected);
  EXPECT_EQ(links[0],
            "vless://" + uuid + "@vpn.example.com:443?type=tcp&security=none#alice-Main%20VLESS");
  EXPECT_EQ(asked, (std::vector<std::string>{"vl", "none", "boom", "tr", "vl"}));
  EXPECT_THAT(root().read("/panel.log"),
              ::testing::HasSubstr("get_user_singbox_subscription_links: failed building inbound "
                                   "'boom' for alice: no list"));
}

// A link whose endpoint address or port, or whose user's credential, holds a line feed, a
// carriage return or a NUL would add an entry of its own to the subscription body: it is left
// out and named in the log, and the other links stay.
TEST_P(SubscriptionLinksTest, AValueThatWouldBreakTheLinkLeavesItOutAndNamesIt) {
  const core::SingboxInbound vl = inbound("vl", "vless", 443, "");
  core::User alice = user("alice", R"(["vl"])");
  for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
    SCOPED_TRACE(named);
    const pyjson::Json bad_host = {{"address", "evil" + breaker + "vless://x@y:1"},
                                   {"server_type", "node"},
                                   {"endpoint_id", "3"},
                                   {"name", "N"}};
    const pyjson::Json bad_port = {{"address", "p.example.com:44" + breaker + "3"},
                                   {"server_type", "node_tunnel"},
                                   {"endpoint_id", "4"},
                                   {"name", "T"}};
    const InboundAddresses addresses = [&](db::UnitOfWork&, const core::User&, const std::string&) {
      std::vector<pyjson::Json> entries = at({"vpn.example.com:443"});
      entries.push_back(bad_host);
      entries.push_back(bad_port);
      return entries;
    };
    db::UnitOfWork uow(database());
    const std::vector<std::string> links =
        get_user_singbox_subscription_links(uow, alice, addresses);
    EXPECT_EQ(links,
              (std::vector<std::string>{build_share_link(vl, *stored(alice.id).singbox_uuid,
                                                         "vpn.example.com", "443", "alice-vl")}));
    const std::string log_text = root().read("/panel.log");
    for (const std::string& words : {"node 3 (N): address holds " + std::string(named),
                                     "tunnel profile 4 (T): port holds " + std::string(named)}) {
      EXPECT_NE(log_text.find("The vl link of alice is left out: " + words +
                              ", which cannot stand on a line of a share link"),
                std::string::npos)
          << log_text;
    }
  }
  // The user's own credential: no link at all.
  EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE \"user\" SET singbox_uuid = :u WHERE id = :id",
                {{"u", "0f1e\nvless://x@y:1"}, {"id", alice.id}});
  }));
  alice = stored(alice.id);
  db::UnitOfWork uow(database());
  EXPECT_TRUE(get_user_singbox_subscription_links(
                  uow, alice,
                  [](db::UnitOfWork&, const core::User&, const std::string&) {
                    return at({"vpn.example.com:443"});
                  })
                  .empty());
  EXPECT_NE(root()
                .read("/panel.log")
                .find("user alice: singbox_uuid holds a line feed, which cannot stand on a line "
                      "of a share link"),
            std::string::npos);
}

TEST_P(SubscriptionLinksTest, NoTagsGiveNothingAndMakeNoCredentials) {
  inbound("vl", "vless", 443, "");
  const InboundAddresses addresses = [](db::UnitOfWork&, const core::User&, const std::string&) {
    return at({"vpn.example.com:443"});
  };
  struct Case {
    std::optional<std::string> tags;
    bool enabled;
  };
  // A list that is not a JSON array counts as empty, as does one of no text member.
  const std::vector<Case> cases = {
      {R"(["vl"])", false}, {std::nullopt, true}, {"", true},     {"[]", true},
      {"not json", true},   {"5", true},          {"true", true}, {R"({"vl": 1})", true},
      {"[1, false]", true}, {R"("vl")", true}};
  for (size_t i = 0; i < cases.size(); ++i) {
    core::User u = user("u" + std::to_string(i), cases[i].tags, cases[i].enabled);
    db::UnitOfWork uow(database());
    EXPECT_TRUE(get_user_singbox_subscription_links(uow, u, addresses).empty()) << i;
    const core::User after = stored(u.id);
    EXPECT_EQ(after.singbox_uuid, std::nullopt) << i;
    EXPECT_EQ(after.singbox_password, std::nullopt) << i;
  }
}

TEST_P(SubscriptionLinksTest, CredentialsAreStoredOnceAndKept) {
  core::User alice = user("alice", std::nullopt);
  {
    db::UnitOfWork uow(database());
    EXPECT_TRUE(users::store_user_singbox_credentials(uow, alice));
  }
  EXPECT_THAT(*alice.singbox_uuid, ::testing::MatchesRegex("[0-9a-f-]{36}"));
  EXPECT_THAT(*alice.singbox_password, ::testing::MatchesRegex("[A-Za-z0-9+/]{22}=="));
  const core::User first = stored(alice.id);
  EXPECT_EQ(first.singbox_uuid, alice.singbox_uuid);
  EXPECT_EQ(first.singbox_password, alice.singbox_password);
  // A row read before: the stored values win and are read back.
  core::User stale = alice;
  stale.singbox_uuid = std::nullopt;
  stale.singbox_password = "";
  db::UnitOfWork uow(database());
  EXPECT_FALSE(users::store_user_singbox_credentials(uow, stale));
  EXPECT_EQ(stale.singbox_uuid, first.singbox_uuid);
  EXPECT_EQ(stale.singbox_password, first.singbox_password);

  // Only the empty one is filled.
  core::User half = user("half", std::nullopt);
  EXPECT_TRUE(accepted([&](db::UnitOfWork& w) {
    db::execute(w, "UPDATE \"user\" SET singbox_uuid = :u WHERE id = :id",
                {{"u", "kept-uuid"}, {"id", half.id}});
  }));
  EXPECT_TRUE(users::store_user_singbox_credentials(uow, half));
  EXPECT_EQ(half.singbox_uuid, "kept-uuid");
  EXPECT_EQ(stored(half.id).singbox_password, half.singbox_password);
}

TEST_P(SubscriptionLinksTest, ConcurrentFirstFetchesHandOutTheSameCredentials) {
  inbound("vl", "vless", 443, "");
  inbound("tr", "trojan", 443, "");
  const InboundAddresses addresses = [](db::UnitOfWork&, const core::User&, const std::string&) {
    return at({"vpn.example.com:443"});
  };
  for (int round = 0; round < 5; ++round) {
    const core::User fresh = user("race" + std::to_string(round), R"(["vl", "tr"])");
    std::vector<std::string> links[2];
    std::barrier start(2);
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
      threads.emplace_back([&, k] {
        db::UnitOfWork uow(database());
        // Each request has read the row before either stores anything.
        core::User row = *core::users().get(uow, fresh.id);
        start.arrive_and_wait();
        links[k] = get_user_singbox_subscription_links(uow, row, addresses);
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(links[0].size(), 2u) << round;
    EXPECT_EQ(links[0], links[1]) << round;
    const core::User after = stored(fresh.id);
    EXPECT_THAT(links[0][0], ::testing::HasSubstr("vless://" + *after.singbox_uuid + "@"));
  }
}

TARVO_ON_BOTH_ENGINES(SubscriptionLinksTest);

}  // namespace
}  // namespace tarvo::subscription
