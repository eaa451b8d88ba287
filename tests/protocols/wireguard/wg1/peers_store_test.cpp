#include "protocols/wireguard/wg1/peers_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "protocols/wireguard/temp_blocks.hpp"
#include "support/line_breakers.hpp"
#include "support/temp_root.hpp"
#include "support/tools.hpp"

namespace tarvo::wireguard {
namespace {

using pyjson::Json;
using testing::TempRoot;

constexpr const char* kBase = "[Interface]\nPrivateKey = x\nAddress = 10.201.201.1/16\n";

class Wg1PeersStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_wg_peer_blocks();
    log::setup_panel_log(root_.path("/panel.log"));
  }
  void TearDown() override {
    log::reset_for_tests();
    reset_wg_peer_blocks();
  }
  std::string conf() const { return root_.read(WG1_CONF); }
  TempRoot root_;
};

TEST_F(Wg1PeersStoreTest, WithoutABaseNothingIsBuiltOrCreated) {
  EXPECT_FALSE(wg1_build_conf_from_db());
  EXPECT_FALSE(root_.exists(WG1_CONF));
  EXPECT_FALSE(root_.exists(WG1_PEERS_DB));
}

TEST_F(Wg1PeersStoreTest, TheConfigurationHoldsTheBaseAndOneSectionPerUsablePeerInStoreOrder) {
  root_.write(WG1_BASE, std::string(kBase) + "\n\n  \t\n");
  double now = timeutil::now();
  wg_block_peer_until("wg1", "KBLOCKED", now + 600);
  wg_block_peer_until("wg1", "KEXPIRED", now - 1);
  Json peers = Json::object();
  peers["zed"] = {{"public_key", " KZ= "}, {"allowed_ip", "10.201.0.7"}};
  peers["amy"] = {{"public_key", "KA="}, {"allowed_ip", "10.201.0.8/32"}};
  peers["nokey"] = {{"public_key", ""}, {"allowed_ip", "10.201.0.9"}};
  peers["noaddr"] = {{"public_key", "KN="}};
  peers["blocked"] = {{"public_key", "KBLOCKED"}, {"allowed_ip", "10.201.0.10"}};
  peers["expired"] = {{"public_key", "KEXPIRED"}, {"allowed_ip", "10.201.0.0/24"}};
  wg1_save_peers(peers);

  ASSERT_TRUE(wg1_build_conf_from_db());
  EXPECT_EQ(conf(), std::string(kBase) +
                        "\n[Peer]\nPublicKey = KZ=\nAllowedIPs = 10.201.0.7/32\n\n"
                        "[Peer]\nPublicKey = KA=\nAllowedIPs = 10.201.0.8/32\n\n"
                        "[Peer]\nPublicKey = KEXPIRED\nAllowedIPs = 10.201.0.0/24\n\n");
  EXPECT_EQ(root_.mode(WG1_CONF), 0600);
  // The skipped entries stay in the store, unchanged.
  EXPECT_EQ(wg1_load_peers(), peers);

  // No usable peer: the base, one line end and one empty line.
  wg1_save_peers(Json::object());
  ASSERT_TRUE(wg1_build_conf_from_db());
  EXPECT_EQ(conf(), std::string(kBase) + "\n");
}

// A peer whose key or address holds a line feed, a carriage return or a NUL would write lines of
// its own into the configuration: it is left out and named in the log; the others are written.
TEST_F(Wg1PeersStoreTest, APeerThatWouldBreakItsLineIsLeftOutAndNamed) {
  root_.write(WG1_BASE, kBase);
  for (const char* field : {"public_key", "allowed_ip"}) {
    for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
      SCOPED_TRACE(std::string(field) + " with " + named);
      Json peers = Json::object();
      peers["amy"] = {{"public_key", "KA="}, {"allowed_ip", "10.201.0.8"}};
      peers["mal"] = {{"public_key", "KM="}, {"allowed_ip", "10.201.0.9"}};
      peers["mal"][field] = peers["mal"][field].get<std::string>() + breaker + "PostUp = id";
      wg1_save_peers(peers);
      ASSERT_TRUE(wg1_build_conf_from_db());
      EXPECT_EQ(conf(),
                std::string(kBase) + "\n[Peer]\nPublicKey = KA=\nAllowedIPs = 10.201.0.8/32\n\n");
      EXPECT_NE(
          root_.read("/panel.log")
              .find(testing::refusal_words("wg1 peer mal", field, named, "a server configuration")),
          std::string::npos)
          << root_.read("/panel.log");
    }
  }
}

TEST_F(Wg1PeersStoreTest, TheBuiltFileIsReadByWgQuick) {
  if (!testing::on_path("wg-quick") || !testing::on_path("wg")) GTEST_SKIP() << "no wg-quick";
  auto priv = testing::tool_output({"wg", "genkey"});
  auto pub = testing::tool_output({"wg", "pubkey"}, priv);
  ASSERT_TRUE(priv && pub);
  root_.write(WG1_BASE, "[Interface]\nPrivateKey = " + *priv +
                            "Address = 10.201.201.1/16\nListenPort = "
                            "51821\nSaveConfig = false\n\n");
  Json peers = Json::object();
  peers["u1"] = {{"public_key", *pub}, {"allowed_ip", "10.201.0.2"}};
  wg1_save_peers(peers);
  ASSERT_TRUE(wg1_build_conf_from_db());
  // wg-quick takes a file path and only parses it for "strip".
  auto stripped = testing::tool_output({"wg-quick", "strip", root_.path(WG1_CONF)});
  ASSERT_TRUE(stripped);
  EXPECT_NE(stripped->find("ListenPort = 51821"), std::string::npos);
  EXPECT_NE(stripped->find("AllowedIPs = 10.201.0.2/32"), std::string::npos);
  EXPECT_EQ(stripped->find("Address"), std::string::npos);
  EXPECT_EQ(stripped->find("SaveConfig"), std::string::npos);
}

TEST_F(Wg1PeersStoreTest, TheStoreIsMadeOnFirstUseAndKeepsOrderAndNonAsciiNames) {
  EXPECT_EQ(wg1_load_peers(), Json::object());
  EXPECT_EQ(root_.read(WG1_PEERS_DB), "{}");
  EXPECT_EQ(root_.mode(WG1_PEERS_DB), 0600);
  EXPECT_EQ(root_.mode(WG1_DIR), 0700);

  Json peers = Json::object();
  peers["b"] = {{"public_key", "K1"}, {"allowed_ip", "10.201.0.2/32"}};
  peers["\xd8\xb9\xd9\x84\xdb\x8c"] = {{"public_key", "K2"}, {"allowed_ip", "10.201.0.3/32"}};
  peers["a"] = {{"public_key", "K3"}, {"allowed_ip", "10.201.0.4/32"}};
  wg1_save_peers(peers);
  EXPECT_EQ(root_.read(WG1_PEERS_DB),
            "{\"b\": {\"public_key\": \"K1\", \"allowed_ip\": \"10.201.0.2/32\"}, "
            "\"\\u0639\\u0644\\u06cc\": {\"public_key\": \"K2\", \"allowed_ip\": "
            "\"10.201.0.3/32\"}, \"a\": {\"public_key\": \"K3\", \"allowed_ip\": "
            "\"10.201.0.4/32\"}}");
  Json loaded = wg1_load_peers();
  EXPECT_EQ(loaded, peers);
  // Replacing a value keeps its place.
  loaded["b"] = {{"public_key", "K9"}, {"allowed_ip", "10.201.0.2/32"}};
  wg1_save_peers(loaded);
  EXPECT_EQ(wg1_load_peers().begin().key(), "b");
  // Written by someone else: read as it is now.
  root_.write(WG1_PEERS_DB, R"({"z": {"public_key": "K", "allowed_ip": "10.201.0.9/32"}})");
  EXPECT_EQ(wg1_load_peers().begin().key(), "z");
}

TEST_F(Wg1PeersStoreTest, AStoreThatCannotBeUsedIsRefusedKeptAndCopied) {
  root_.write(WG1_BASE, kBase);
  wg1_save_peers(Json::object());
  ASSERT_TRUE(wg1_build_conf_from_db());
  const std::string built = conf();
  for (std::string bad : {"{\"u\": {\"public_key\": \"K\"", "[1, 2]", "", "\xff\xfe"}) {
    SCOPED_TRACE(bad);
    root_.write(WG1_PEERS_DB, bad);
    EXPECT_THROW(wg1_load_peers(), Wg1StoreError);
    EXPECT_THROW(wg1_build_conf_from_db(), Wg1StoreError);
    EXPECT_EQ(root_.read(WG1_PEERS_DB), bad);
    EXPECT_EQ(root_.read(WG1_PEERS_DB_CORRUPT_COPY), bad);
    EXPECT_EQ(conf(), built);
  }
  EXPECT_NE(root_.read("/panel.log")
                .find("wg1 peers store /etc/wireguard/wg1_peers.json cannot "
                      "be used: its top level is not a JSON object"),
            std::string::npos);
  // A folder where the file should be: unreadable, no copy, still refused.
  ::unlink(root_.path(WG1_PEERS_DB).c_str());
  files::ensure_dir(WG1_PEERS_DB);
  EXPECT_THROW(wg1_load_peers(), Wg1StoreError);
}

TEST_F(Wg1PeersStoreTest, AnEntryThatIsNotAnObjectFailsTheRebuildAndKeepsTheFile) {
  root_.write(WG1_BASE, kBase);
  root_.write(WG1_CONF, "old");
  root_.write(WG1_PEERS_DB, "{\"u\": \"text\"}");
  EXPECT_THROW(wg1_build_conf_from_db(), std::runtime_error);
  EXPECT_EQ(conf(), "old");
}

TEST_F(Wg1PeersStoreTest, ConcurrentRebuildsAndSavesEndWithTheLastStoreAndNoLeftovers) {
  root_.write(WG1_BASE, kBase);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 25; ++i) {
        try {
          if (t == 0) {
            Json peers = Json::object();
            for (int j = 0; j <= i; ++j)
              peers["u" + std::to_string(j)] = {{"public_key", "K" + std::to_string(j)},
                                                {"allowed_ip", "10.201.0." + std::to_string(j)}};
            wg1_save_peers(peers);
          }
          wg1_build_conf_from_db();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(wg1_build_conf_from_db());
  EXPECT_EQ(conf(), wg1_render_conf(kBase, wg1_load_peers(), timeutil::now()));
  EXPECT_NE(conf().find("PublicKey = K24\n"), std::string::npos);
  std::vector<std::string> names = files::list_dir(WG1_DIR);
  EXPECT_EQ(names, (std::vector<std::string>{"wg1.conf", "wg1_base.conf", "wg1_peers.json"}));
}

}  // namespace
}  // namespace tarvo::wireguard
