#include "nodes/wg/agent_keys.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/log.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/identity_fixture.hpp"
#include "nodes/wg/identity_reconcile.hpp"
#include "nodes/wg/identity_registry.hpp"
#include "nodes/wg/keys.hpp"
#include "support/db_engines.hpp"
#include "support/http_server.hpp"

namespace tarvo::nodes {
namespace {

using pyjson::Json;
using testing::HttpReply;
using testing::HttpRequest;

TEST(WgInstanceReportTest, FirstEntryOfTheExactNameWins) {
  Json status = {
      {"services",
       {{"wireguard",
         {{"instances",
           Json::array({"not a map",
                        {{"name", "WG2"}, {"public_key", "upper"}},
                        {{"name", "wg2"}, {"public_key", "first"}, {"key_state", {{"base", "b"}}}},
                        {{"name", "wg2"}, {"public_key", "second"}},
                        {{"name", "wg3"}}})}}}}}};
  EXPECT_EQ(wg_instance_reported_public_key(status, "wg2"), "first");
  EXPECT_EQ(wg_instance_reported_key_state(status, "wg2"), (Json{{"base", "b"}}));
  EXPECT_TRUE(wg_instance_reported_public_key(status, "wg3").is_null());
  EXPECT_TRUE(wg_instance_reported_public_key(status, "wg4").is_null());
  EXPECT_TRUE(wg_instance_reported_public_key(Json::array({status}), "wg2").is_null());
  EXPECT_TRUE(wg_instance_reported_public_key(std::nullopt, "wg2").is_null());
  EXPECT_TRUE(wg_instance_reported_public_key(Json{{"services", nullptr}}, "wg2").is_null());
}

class WgAgentKeysTest : public testing::NodeIdentityTest {
 protected:
  // An address of this test alone: tests and engines run in parallel.
  std::string node_address() override {
    return "127.0." + std::to_string(engine() == db::Engine::sqlite ? 51 : 52) + "." +
           std::to_string(1 +
                          ::testing::UnitTest::GetInstance()->current_test_info()->line() % 250);
  }
  void SetUp() override {
    NodeIdentityTest::SetUp();
    if (IsSkipped()) return;
    address_ = node_.ip_address;
    ssh_->fail_with(255);
  }
  void TearDown() override {
    agent_.reset();
    NodeIdentityTest::TearDown();
  }

  void agent_says(Json status, int code = 200) {
    status_ = std::move(status);
    code_ = code;
    if (agent_) return;
    agent_ = std::make_unique<testing::HttpServer>(
        [this](const HttpRequest&) { return HttpReply::json(pyjson::dumps(status_), code_); },
        address_, AGENT_PORT);
  }
  Json wg1_status(const std::string& key) { return {{"wireguard", {{"public_key", key}}}}; }
  core::WgServerIdentity registered(const WgKeyPair& pair, const std::string& iface = "wg1") {
    auto row = wg_node_identity_create(database(), node_, iface, *pair.private_key,
                                       *pair.public_key, ORIGIN_SHARED);
    wg_node_identity_mark_applied(database(), *row);
    return *row;
  }
  std::optional<std::string> stored_key() {
    db::UnitOfWork uow(database());
    return core::nodes().get(uow, node_.id)->wg1_public_key;
  }
  void store_key(const std::string& key) {
    db::UnitOfWork uow(database());
    db::execute(uow, "UPDATE node SET wg1_public_key = :k", {{"k", key}});
    uow.commit();
  }

  std::string address_;
  Json status_;
  int code_ = 200;
  std::unique_ptr<testing::HttpServer> agent_;
  WgKeyPair pair_ = wg_key_generate(), other_ = wg_key_generate();
};

TEST_P(WgAgentKeysTest, StatusFetchGivesTheParsedReplyOnlyFor200) {
  EXPECT_FALSE(node_agent_get_status(node_, 0.5));  // nobody listens
  agent_says(wg1_status("k"));
  // Left alone for the failure cool-down that started, then asked.
  EXPECT_FALSE(node_agent_get_status(node_));
  EXPECT_EQ(agent_->request_count(), 0u);
  clear_node_failure(address_);
  EXPECT_EQ(node_agent_get_status(node_), wg1_status("k"));
  EXPECT_EQ(agent_->requests().at(0).method, "GET");
  EXPECT_EQ(agent_->requests().at(0).path, "/");
  agent_says(wg1_status("k"), 500);
  EXPECT_FALSE(node_agent_get_status(node_));
}

TEST_P(WgAgentKeysTest, RefreshCachesTheRegisteredKeyWhateverTheAgentSays) {
  registered(pair_);
  // Agent down: the check still runs and gives the registered key, which is cached.
  EXPECT_EQ(refresh_node_wg1_public_key(database(), node_), pair_.public_key);
  EXPECT_EQ(node_.wg1_public_key, pair_.public_key);
  EXPECT_EQ(stored_key(), pair_.public_key);
  // The agent reports another key: the registered one is given, not the reported one.
  EXPECT_EQ(wg_node_wg1_identity_refresh(database(), node_, wg1_status(*other_.public_key)),
            pair_.public_key);
  // The node's column already holds the key: no write (the stored value stays as it was).
  store_key("something else");
  EXPECT_EQ(wg_node_wg1_identity_refresh(database(), node_, wg1_status(*pair_.public_key)),
            pair_.public_key);
  EXPECT_EQ(stored_key(), "something else");
}

TEST_P(WgAgentKeysTest, WithoutARowTheReportedKeyStandsIn) {
  // An empty report with no row: the node's current key, nothing written.
  node_.wg1_public_key = "cached";
  EXPECT_EQ(wg_node_wg1_identity_refresh(database(), node_, wg1_status("")), "cached");
  EXPECT_EQ(stored_key(), std::nullopt);
  // The check fails (the main server's key file is not text): logged, the reported key used.
  timeutil::advance(WG_IDENTITY_RETRY_BASE_SECONDS);
  ssh_->reachable();
  root().write("/node/etc/wireguard/wg1_privatekey", *pair_.private_key + "\n");
  root().write("/etc/wireguard/wg1_privatekey", "\xff\xfe");
  EXPECT_EQ(wg_node_wg1_identity_refresh(database(), node_, wg1_status(*pair_.public_key)),
            pair_.public_key);
  EXPECT_EQ(stored_key(), pair_.public_key);
  EXPECT_NE(root().read("/panel.log").find("[WG-Identity] wg1 check failed for node edge: "),
            std::string::npos);
}

TEST_P(WgAgentKeysTest, EnsurePrefersTheColumnThenTheRegistryThenTheAgent) {
  agent_says(wg1_status(*other_.public_key));
  registered(pair_);
  node_.wg1_public_key = "column";
  EXPECT_EQ(ensure_node_wg1_public_key(database(), node_), "column");
  EXPECT_EQ(agent_->request_count(), 0u);
  node_.wg1_public_key = "";
  EXPECT_EQ(ensure_node_wg1_public_key(database(), node_), pair_.public_key);
  EXPECT_EQ(stored_key(), pair_.public_key);
  EXPECT_EQ(agent_->request_count(), 0u);

  core::Node fresh = node_;
  fresh.id = node_.id + 1;
  fresh.wg1_public_key.reset();
  {
    db::UnitOfWork uow(database());
    core::nodes().insert(uow, fresh);
    uow.commit();
  }
  EXPECT_EQ(ensure_node_wg1_public_key(database(), fresh), other_.public_key);
  db::UnitOfWork uow(database());
  EXPECT_EQ(core::nodes().get(uow, fresh.id)->wg1_public_key, other_.public_key);
  agent_says(wg1_status(""));
  fresh.wg1_public_key.reset();
  EXPECT_EQ(ensure_node_wg1_public_key(database(), fresh), std::nullopt);
}

TEST_P(WgAgentKeysTest, InstanceKeyFromTheRegistryElseTheAgent) {
  Json instance = {{"name", "wg2"}, {"public_key", "reported"}};
  Json wireguard = {{"instances", Json::array({instance})}};
  agent_says(Json{{"services", Json{{"wireguard", wireguard}}}});
  EXPECT_EQ(wg_instance_get_node_public_key(database(), node_, "wg2"), "reported");
  registered(pair_, "wg2");
  EXPECT_EQ(wg_instance_get_node_public_key(database(), node_, "wg2"), pair_.public_key);
  EXPECT_EQ(wg_instance_get_node_public_key(database(), node_, "wg3"), std::nullopt);
}

TEST_P(WgAgentKeysTest, AFailedCacheWriteStillUpdatesTheCallersNode) {
  store_key("old");
  {
    db::UnitOfWork uow(database());
    db::execute(uow, "ALTER TABLE node RENAME TO node_away");
    uow.commit();
  }
  wg_node_cache_wg1_public_key(database(), node_, "new");
  EXPECT_EQ(node_.wg1_public_key, "new");
  db::UnitOfWork uow(database());
  db::execute(uow, "ALTER TABLE node_away RENAME TO node");
  uow.commit();
  EXPECT_EQ(stored_key(), "old");
}

TARVO_ON_BOTH_ENGINES(WgAgentKeysTest);

}  // namespace
}  // namespace tarvo::nodes
