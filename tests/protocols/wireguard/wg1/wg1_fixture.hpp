#pragma once
// The setting of the wg1 store tests on both engines: the user tables, the panel log, a base
// file for wg1.conf, the sync flags and the peer blocks cleared, and recording stand-ins for
// `wg` and `systemctl`.
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/model/users.hpp"
#include "db/schema.hpp"
#include "protocols/wireguard/temp_blocks.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"
#include "support/db_engines.hpp"
#include "support/standins.hpp"

namespace tarvo::wireguard {

inline constexpr const char* kWg1TestBase = "[Interface]\nPrivateKey = x\n";
inline const std::string kWg1Start = "systemctl start wg-quick@wg1";

class Wg1StoreTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::user_tables());
    log::setup_panel_log(root().path("/panel.log"));
    root().write(WG1_BASE, kWg1TestBase);
    reset_wg1_sync_flags();
    reset_wg_peer_blocks();
  }
  void TearDown() override {
    log::reset_for_tests();
    reset_wg1_sync_flags();
    reset_wg_peer_blocks();
    EngineTest::TearDown();
  }
  std::string log_text() { return root().read("/panel.log"); }
  // The commands run since the last call.
  std::vector<std::string> wg_lines() {
    std::vector<std::string> out = standins_.lines();
    standins_.clear_calls();
    return out;
  }
  testing::Standins standins_{{"wg", "systemctl"}};
};

}  // namespace tarvo::wireguard
