// wg1 peer removals made through a batch: live at once, in the store and wg1.conf once for the
// batch, with what the same removals one by one would have left there.
#include "protocols/wireguard/wg1/peer_batch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/model/users.hpp"
#include "db/schema.hpp"
#include "protocols/wireguard/temp_blocks.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"
#include "support/db_engines.hpp"
#include "support/standins.hpp"
#include "wg1_fixture.hpp"

namespace tarvo::wireguard {
namespace {

using pyjson::Json;

class Wg1PeerBatchTest : public Wg1StoreTest {
 protected:
  void SetUp() override {
    Wg1StoreTest::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"amy", "bob", "cat", "dan"}) add(name);
    reset_wg1_sync_flags();
    wg_lines();
  }
  static std::string key_of(const std::string& name) { return "K" + name + "="; }
  bool add(const std::string& name, const std::string& key = "") {
    return manage_wg1_user_local_single(database(), name, key.empty() ? key_of(name) : key,
                                        "10.201.0." + std::to_string(name.size() + name[0]), "add");
  }
  bool remove(const std::string& name) {
    return manage_wg1_user_local_single(database(), name, key_of(name), "", "delete");
  }
  // Runs `body` on a thread of its own with `batch` attached, as a tick task runs.
  template <class F>
  void on_batch_thread(const std::shared_ptr<Wg1PeerBatch>& batch, F body) {
    std::thread([&] {
      Wg1PeerBatch::Scope scope(batch);
      body();
    }).join();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    const Json store = pyjson::loads(root().read(WG1_PEERS_DB));
    for (const auto& [name, entry] : store.items()) out.push_back(name);
    return out;
  }
};

TEST_P(Wg1PeerBatchTest, RemovalsAreLiveAtOnceAndStoredOnceInOrder) {
  auto batch = std::make_shared<Wg1PeerBatch>();
  const std::string store_before = root().read(WG1_PEERS_DB);
  const std::string conf_before = root().read(WG1_CONF);
  const std::uint64_t saves = wg1_store_generation();
  on_batch_thread(batch, [&] {
    EXPECT_TRUE(remove("bob"));
    EXPECT_TRUE(remove("dan"));
    EXPECT_TRUE(remove("bob"));    // already gone: the live step only
    EXPECT_TRUE(remove("ghost"));  // never a peer: the live step only
    // The thread sees them gone; the files and the other threads do not yet.
    EXPECT_EQ(wg1_peer_entry("bob"), std::nullopt);
    EXPECT_EQ(wg1_peer_entry("amy"),
              (Json{{"public_key", "Kamy="}, {"allowed_ip", "10.201.0.100/32"}}));
  });
  // Each peer's counters are read before it goes.
  const std::string read = "wg show wg1 dump";
  EXPECT_EQ(wg_lines(),
            (std::vector<std::string>{kWg1Start, read, "wg set wg1 peer Kbob= remove", kWg1Start,
                                      read, "wg set wg1 peer Kdan= remove", kWg1Start, read,
                                      "wg set wg1 peer Kbob= remove", kWg1Start, read,
                                      "wg set wg1 peer Kghost= remove"}));
  EXPECT_TRUE(wg1_peer_entry("bob").has_value());
  EXPECT_EQ(root().read(WG1_PEERS_DB), store_before);
  EXPECT_EQ(root().read(WG1_CONF), conf_before);
  EXPECT_FALSE(wg1_needs_sync());

  batch->close();
  EXPECT_EQ(wg1_store_generation(), saves + 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"amy", "cat"}));
  EXPECT_EQ(root().read(WG1_CONF), wg1_render_conf(kWg1TestBase, wg1_load_peers(), 0));
  EXPECT_TRUE(wg1_config_dirty());
  EXPECT_TRUE(wg1_needs_sync());

  // Once closed, a removal on that thread is stored by itself again.
  on_batch_thread(batch, [&] { EXPECT_TRUE(remove("cat")); });
  EXPECT_EQ(names(), std::vector<std::string>{"amy"});
  EXPECT_EQ(log_text(), "");
}

TEST_P(Wg1PeerBatchTest, ChangesOutsideTheBatchAreKeptAndAnAddComesAfterItsRemovals) {
  auto batch = std::make_shared<Wg1PeerBatch>();
  on_batch_thread(batch, [&] { remove("amy"); });
  // Another thread takes bob out directly and then adds amy back with a new key: the add saves
  // the batch's removal first, so amy ends up present, last, as one change after the other.
  EXPECT_TRUE(remove("bob"));
  EXPECT_TRUE(add("amy", "Knew="));
  EXPECT_EQ(names(), (std::vector<std::string>{"cat", "dan", "amy"}));
  // The batch sees the store as saved since, and goes on.
  on_batch_thread(batch, [&] {
    EXPECT_EQ(wg1_peer_entry("amy")->at("public_key"), "Knew=");
    remove("cat");
  });
  batch->close();
  EXPECT_EQ(names(), (std::vector<std::string>{"dan", "amy"}));
  EXPECT_EQ(log_text(), "");
}

TEST_P(Wg1PeerBatchTest, ASyncMeanwhileAppliesTheRemovalsStillWaiting) {
  auto batch = std::make_shared<Wg1PeerBatch>();
  on_batch_thread(batch, [&] { remove("bob"); });
  // Another change asked for a sync: the configuration it applies has bob out already.
  wg1_apply_conf();
  wg1_sync_cycle();
  EXPECT_EQ(names(), (std::vector<std::string>{"amy", "cat", "dan"}));
  EXPECT_EQ(root().read(WG1_CONF).find("Kbob="), std::string::npos);
  on_batch_thread(batch, [&] { remove("cat"); });
  batch->close();
  EXPECT_EQ(names(), (std::vector<std::string>{"amy", "dan"}));
}

TEST_P(Wg1PeerBatchTest, AStoreThatCannotBeUsedIsNeverOverwritten) {
  auto batch = std::make_shared<Wg1PeerBatch>();
  on_batch_thread(batch, [&] {
    remove("amy");
    remove("bob");
  });
  // Spoilt before the save: each removal's failure is told, nothing is written over it.
  const std::string spoilt = "{\"amy\": {\"public_key\": \"KA=\", ";
  root().write(WG1_PEERS_DB, spoilt);
  reset_wg1_sync_flags();
  batch->close();
  EXPECT_EQ(root().read(WG1_PEERS_DB), spoilt);
  EXPECT_FALSE(wg1_needs_sync());
  const std::string written = log_text();
  for (const char* name : {"amy", "bob"}) {
    EXPECT_NE(written.find(std::string("manage_wg1_user_local_single failed for ") + name +
                           ": wg1 peers store"),
              std::string::npos)
        << written;
  }

  // Spoilt before the first look of a batch: that removal fails as a single one does, with no
  // live step.
  auto next = std::make_shared<Wg1PeerBatch>();
  wg_lines();
  on_batch_thread(next, [&] {
    EXPECT_FALSE(manage_wg1_user_local_single(database(), "cat", "", "", "delete"));
  });
  next->close();
  EXPECT_EQ(root().read(WG1_PEERS_DB), spoilt);
  EXPECT_TRUE(wg_lines().empty());
}

TARVO_ON_BOTH_ENGINES(Wg1PeerBatchTest);

}  // namespace
}  // namespace tarvo::wireguard
