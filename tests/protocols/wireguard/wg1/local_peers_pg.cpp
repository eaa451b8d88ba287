#include "protocols/wireguard/wg1/local_peers.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "db/schema.hpp"
#include "protocols/wireguard/temp_blocks.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"
#include "support/db_engines.hpp"
#include "support/standins.hpp"
#include "wg1_fixture.hpp"

namespace tarvo::wireguard {
namespace {

using pyjson::Json;

class Wg1LocalPeersTest : public Wg1StoreTest {
 protected:
  void user(const std::string& name, const std::string& key, const std::string& ip) {
    db::UnitOfWork uow(database());
    core::User u;
    u.username = name;
    u.wg1_public_key = key;
    u.wg1_ip = ip;
    core::users().insert(uow, u);
    uow.commit();
  }
  bool change(const std::string& name, const std::string& key, const std::string& ip,
              const std::string& action) {
    return manage_wg1_user_local_single(database(), name, key, ip, action);
  }
  Json store() { return pyjson::loads(root().read(WG1_PEERS_DB)); }
  std::string conf() { return root().read(WG1_CONF); }
};

const std::string& kStart = kWg1Start;

TEST_P(Wg1LocalPeersTest, AnAddGoesToStoreFileFlagsAndTheRunningInterface) {
  EXPECT_TRUE(change(" amy ", " KA= ", "10.201.0.9", "add"));
  EXPECT_EQ(store(),
            Json::parse(R"({"amy": {"public_key": "KA=", "allowed_ip": "10.201.0.9/32"}})"));
  EXPECT_EQ(conf(), std::string(kWg1TestBase) +
                        "\n[Peer]\nPublicKey = KA=\nAllowedIPs = 10.201.0.9/32\n\n");
  EXPECT_TRUE(wg1_config_dirty());
  EXPECT_TRUE(wg1_needs_sync());
  EXPECT_EQ(wg_lines(),
            (std::vector<std::string>{kStart, "wg set wg1 peer KA= allowed-ips 10.201.0.9/32"}));

  // The same entry again: no write, no rebuild, no flags; the live add still runs.
  reset_wg1_sync_flags();
  ::unlink(root().path(WG1_CONF).c_str());
  EXPECT_TRUE(change("amy", "KA=", "10.201.0.9/32", "update"));
  EXPECT_FALSE(root().exists(WG1_CONF));
  EXPECT_FALSE(wg1_config_dirty());
  EXPECT_EQ(wg_lines().size(), 2u);

  // A new key replaces the entry in its place; a prefix length is kept as given.
  change("bob", "KB=", "10.201.0.10", "add");
  EXPECT_TRUE(change("amy", "KA2=", "10.201.0.0/24", "add"));
  EXPECT_EQ(store().begin().key(), "amy");
  EXPECT_EQ(store()["amy"]["allowed_ip"], "10.201.0.0/24");
}

TEST_P(Wg1LocalPeersTest, AMissingKeyOrAddressComesFromTheUserRow) {
  user("cat", " KC= ", "10.201.0.11");
  EXPECT_TRUE(change("cat", "", "", "add"));
  EXPECT_EQ(store()["cat"],
            Json::parse(R"({"public_key": "KC=", "allowed_ip": "10.201.0.11/32"})"));
  // Values given by the caller win.
  EXPECT_TRUE(change("cat", "KX=", "", "add"));
  EXPECT_EQ(store()["cat"]["public_key"], "KX=");

  EXPECT_FALSE(change("nobody", "", "10.201.0.12", "add"));
  EXPECT_NE(log_text().find("manage_wg1_user_local_single failed for nobody: WireGuard public key "
                            "is empty"),
            std::string::npos);
  EXPECT_FALSE(change("nobody", "KN=", "", "add"));
  EXPECT_NE(log_text().find("WireGuard allowed ip is empty"), std::string::npos);
  EXPECT_FALSE(store().contains("nobody"));
}

TEST_P(Wg1LocalPeersTest, RemovalsUseTheStoredKeyAndSucceedWhateverTheLiveStepGives) {
  change("amy", "KA=", "10.201.0.9", "add");
  wg_lines();
  reset_wg1_sync_flags();
  standins_.reply_to("wg", {"set"}, {.status = 1, .err = "Unable to modify interface\n"});
  EXPECT_TRUE(change("amy", "", "", "remove"));
  EXPECT_EQ(store(), Json::object());
  EXPECT_EQ(conf(), std::string(kWg1TestBase) + "\n");
  EXPECT_TRUE(wg1_config_dirty());
  // The peer's counters are read before it goes.
  EXPECT_EQ(wg_lines(),
            (std::vector<std::string>{kStart, "wg show wg1 dump", "wg set wg1 peer KA= remove"}));
  EXPECT_NE(log_text().find("WG1 runtime peer remove failed for amy: Unable to modify interface"),
            std::string::npos);

  // Not in the store: only the live removal, no write, no flags.
  reset_wg1_sync_flags();
  EXPECT_TRUE(change("ghost", "KG=", "", "delete"));
  EXPECT_EQ(wg_lines(),
            (std::vector<std::string>{kStart, "wg show wg1 dump", "wg set wg1 peer KG= remove"}));
  EXPECT_FALSE(wg1_needs_sync());
  // Nothing known at all: nothing to do, still true.
  EXPECT_TRUE(change("ghost", "", "", "delete"));
  EXPECT_TRUE(wg_lines().empty());
}

TEST_P(Wg1LocalPeersTest, RefusedCallsChangeNothing) {
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"   ", "add"}, {"amy", "enable"}, {"amy", ""}};
  for (const auto& [name, action] : cases) {
    EXPECT_FALSE(change(name, "KA=", "10.201.0.9", action)) << name << "/" << action;
  }
  EXPECT_EQ(store(), Json::object());
  EXPECT_TRUE(wg_lines().empty());
  EXPECT_EQ(log_text(), "");
}

TEST_P(Wg1LocalPeersTest, FailuresAfterTheStoreStepKeepTheStore) {
  // The live add fails: false, but store, file and flags are in place for the worker.
  standins_.reply_to("wg", {"set"}, {.status = 1, .err = "no such device\n"});
  EXPECT_FALSE(change("amy", "KA=", "10.201.0.9", "add"));
  EXPECT_TRUE(store().contains("amy"));
  EXPECT_TRUE(wg1_config_dirty());
  EXPECT_NE(log_text().find("WG1 runtime peer add failed for amy: no such device"),
            std::string::npos);
  EXPECT_NE(log_text().find("manage_wg1_user_local_single failed for amy: WireGuard runtime peer "
                            "add failed"),
            std::string::npos);

  // No base: the rebuild fails, the new entry stays, no live add, flags untouched.
  reset_wg1_sync_flags();
  ::unlink(root().path(WG1_BASE).c_str());
  wg_lines();
  EXPECT_FALSE(change("bob", "KB=", "10.201.0.10", "add"));
  EXPECT_TRUE(store().contains("bob"));
  EXPECT_FALSE(wg1_config_dirty());
  EXPECT_TRUE(wg_lines().empty());
  EXPECT_NE(log_text().find("Failed to rebuild wg1 config from peers DB"), std::string::npos);
}

TEST_P(Wg1LocalPeersTest, AStoreThatCannotBeReadIsNeverOverwritten) {
  root().write(WG1_PEERS_DB, "{\"amy\": {\"public_key\": \"KA=\", ");
  EXPECT_FALSE(change("bob", "KB=", "10.201.0.10", "add"));
  EXPECT_FALSE(change("amy", "", "", "delete"));
  EXPECT_EQ(root().read(WG1_PEERS_DB), "{\"amy\": {\"public_key\": \"KA=\", ");
  EXPECT_TRUE(wg_lines().empty());
  EXPECT_NE(log_text().find("manage_wg1_user_local_single failed for bob: wg1 peers store"),
            std::string::npos);
}

TEST_P(Wg1LocalPeersTest, ABlockedPeerIsAddedLiveButLeftOutOfTheFile) {
  wg_block_peer_until("wg1", "KA=", timeutil::now() + 600);
  EXPECT_TRUE(change("amy", "KA=", "10.201.0.9", "add"));
  EXPECT_EQ(conf(), std::string(kWg1TestBase) + "\n");
  EXPECT_EQ(wg_lines().back(), "wg set wg1 peer KA= allowed-ips 10.201.0.9/32");
}

TEST_P(Wg1LocalPeersTest, ConcurrentChangesAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      for (int j = 0; j < 3; ++j) {
        std::string n = std::to_string(i * 3 + j);
        EXPECT_TRUE(change("u" + n, "K" + n, "10.201.1." + n, "add"));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store().size(), 24u);
}

TARVO_ON_BOTH_ENGINES(Wg1LocalPeersTest);

}  // namespace
}  // namespace tarvo::wireguard
