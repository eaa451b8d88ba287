// The memory of the clients that presented a name's right token, on the manual clock in a test
// root: each name keeps its own newest clients, the memory goes to its file and comes back from
// it (digests only, 0600), a client already written is written again only a day later, and a
// file that cannot be read is never saved over, until it is removed or mended.
#include "users/token/known_clients.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace tarvo::users {
namespace token_known_clients_test {
namespace {

constexpr const char* kSecret = "test-secret-key";

class KnownTokenClientsTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    timeutil::use_manual_clock(1710923400.25);
    forget_known_token_clients();
    root_.write("/root/instance/.keep", "");
    log::setup_panel_log(root_.path("/panel.log"));
  }
  void TearDown() override {
    forget_known_token_clients();
    load_known_token_clients();  // a file left unread no longer stops saves
    forget_known_token_clients();
    log::reset_for_tests();
    timeutil::use_system_clock();
  }
  static std::string proof(const std::string& name, const std::string& token = "abcdef") {
    return token_proof(kSecret, name, token);
  }
  static void see(const std::string& address, const std::string& name,
                  const std::string& token = "abcdef") {
    remember_token_client(address, name, proof(name, token));
  }
  static bool known(const std::string& address, const std::string& name,
                    const std::string& token = "abcdef") {
    return known_token_client(address, name, proof(name, token));
  }
  static std::string slash64(int n) {
    char text[48];
    std::snprintf(text, sizeof text, "2001:db8:66:%x::1", n);
    return text;
  }
};

// A name holds its newest TOKEN_KNOWN_CLIENTS_PER_NAME clients whatever other names do: bob's
// clients by the thousand push out only bob's oldest, and a new client of alice's only hers.
TEST_F(KnownTokenClientsTest, EachNameKeepsItsOwnNewestClients) {
  see("198.51.100.20", "alice");
  for (int i = 0; i < 21000; ++i) {
    timeutil::advance(0.001);
    see(slash64(i), "bob", "123456");
  }
  EXPECT_TRUE(known("198.51.100.20", "alice"));
  EXPECT_EQ(known_token_client_count(), 1 + TOKEN_KNOWN_CLIENTS_PER_NAME);
  EXPECT_TRUE(known(slash64(20999), "bob", "123456"));
  EXPECT_FALSE(known(slash64(0), "bob", "123456"));

  // Seen again, the first client is the newest: alice's 16 new ones push out the rest.
  for (int i = 1; i < static_cast<int>(TOKEN_KNOWN_CLIENTS_PER_NAME); ++i) {
    timeutil::advance(1);
    see("198.51.100." + std::to_string(20 + i), "alice");
  }
  timeutil::advance(1);
  see("198.51.100.20", "alice");
  timeutil::advance(1);
  see("203.0.113.1", "alice");
  EXPECT_TRUE(known("198.51.100.20", "alice"));
  EXPECT_FALSE(known("198.51.100.21", "alice"));
  EXPECT_TRUE(known("203.0.113.1", "alice"));
  // The client with the token it presented, by its /64; no other token, name or network.
  EXPECT_TRUE(known("2001:db8:66:5207:ffff::9", "bob", "123456"));
  EXPECT_FALSE(known("198.51.100.20", "alice", "abcde0"));
  EXPECT_FALSE(known("198.51.100.20", "bob"));
  // Unseen for TOKEN_KNOWN_CLIENT_SECONDS, a client is forgotten.
  timeutil::advance(TOKEN_KNOWN_CLIENT_SECONDS);
  EXPECT_FALSE(known("203.0.113.1", "alice"));
}

// Saved and read back as after a restart: the file (0600) holds digests only, and what was
// forgotten by the time of the load stays forgotten.
TEST_F(KnownTokenClientsTest, TheClientsComeBackFromTheirFile) {
  {
    KnownTokenClientsKeeper keeper;  // no file yet: none
    see("198.51.100.20", "alice");
    see("2001:db8:66:1::5", "alice");
    timeutil::advance(TOKEN_KNOWN_CLIENT_SECONDS - 10);
    see("198.51.100.30", "bob", "123456");
  }
  const std::string text = root_.read(TOKEN_KNOWN_CLIENTS_FILE);
  EXPECT_EQ(root_.mode(TOKEN_KNOWN_CLIENTS_FILE), 0600);
  for (const char* plain : {"alice", "bob", "abcdef", "123456"}) {
    EXPECT_EQ(text.find(plain), std::string::npos) << plain << " in " << text;
  }
  forget_known_token_clients();
  timeutil::advance(20);
  KnownTokenClientsKeeper keeper;
  EXPECT_TRUE(known("198.51.100.30", "bob", "123456"));
  EXPECT_FALSE(known("198.51.100.20", "alice"));
  EXPECT_FALSE(known("2001:db8:66:1::5", "alice"));
  EXPECT_EQ(known_token_client_count(), 1u);
}

// A client in the file is written again a day after the seen time written, not before; a new one
// at the next save; the keeper saves on its own every TOKEN_KNOWN_CLIENTS_SAVE_SECONDS.
TEST_F(KnownTokenClientsTest, AKnownClientIsWrittenAgainOnlyADayLater) {
  see("198.51.100.20", "alice");
  EXPECT_TRUE(save_known_token_clients());
  EXPECT_FALSE(save_known_token_clients());
  timeutil::advance(TOKEN_KNOWN_CLIENT_REWRITE_SECONDS - 1);
  see("198.51.100.20", "alice");
  EXPECT_FALSE(save_known_token_clients());
  timeutil::advance(1);
  see("198.51.100.20", "alice");
  EXPECT_TRUE(save_known_token_clients());
  see("198.51.100.21", "alice");
  EXPECT_TRUE(save_known_token_clients());

  KnownTokenClientsKeeper keeper;
  see("198.51.100.22", "alice");
  const std::string before = root_.read(TOKEN_KNOWN_CLIENTS_FILE);
  // The keeper's wait may begin after a move of the clock: moved on until it saves.
  EXPECT_TRUE(tarvo::testing::eventually(
      [&] {
        timeutil::advance(TOKEN_KNOWN_CLIENTS_SAVE_SECONDS);
        return root_.read(TOKEN_KNOWN_CLIENTS_FILE) != before;
      },
      std::chrono::seconds(30)));
}

// A file that exists but cannot be read gives no clients and is left as it is.
TEST_F(KnownTokenClientsTest, AFileThatCannotBeReadIsNeverSavedOver) {
  for (const char* text : {"{not json", "{}", R"([["ab", "198.51.100.20", "cd", 1]])"}) {
    SCOPED_TRACE(text);
    root_.write(TOKEN_KNOWN_CLIENTS_FILE, text, 0600);
    {
      KnownTokenClientsKeeper keeper;
      EXPECT_EQ(known_token_client_count(), 0u);
      see("198.51.100.20", "alice");
      EXPECT_TRUE(known("198.51.100.20", "alice"));
      EXPECT_FALSE(save_known_token_clients());
    }
    EXPECT_EQ(root_.read(TOKEN_KNOWN_CLIENTS_FILE), text);
  }
  EXPECT_NE(root_.read("/panel.log").find("could not be read"), std::string::npos);
}

// A file that could not be read is looked at again at each save: still unreadable, it is left
// as it is; removed or mended, the memory of the run is written at the next save (a mended file's
// clients taken in, a client in both once), the log says so, and a restart knows them all.
TEST_F(KnownTokenClientsTest, AnUnreadableFileRemovedOrMendedIsSavedAgain) {
  for (const bool mend : {false, true}) {
    SCOPED_TRACE(mend ? "mended" : "removed");
    // The mended file: bob's client, and alice's of this run seen earlier.
    see("198.51.100.40", "bob", "123456");
    see("198.51.100.20", "alice");
    ASSERT_TRUE(save_known_token_clients());
    const std::string mended = root_.read(TOKEN_KNOWN_CLIENTS_FILE);
    forget_known_token_clients();
    log::truncate_log_files();

    root_.write(TOKEN_KNOWN_CLIENTS_FILE, "{not json", 0600);
    load_known_token_clients();
    timeutil::advance(100);
    see("198.51.100.20", "alice");
    see("2001:db8:66:1::5", "alice");
    EXPECT_FALSE(save_known_token_clients());
    EXPECT_EQ(root_.read(TOKEN_KNOWN_CLIENTS_FILE), "{not json");

    if (mend) {
      root_.write(TOKEN_KNOWN_CLIENTS_FILE, mended, 0600);
    } else {
      std::filesystem::remove(root_.path(TOKEN_KNOWN_CLIENTS_FILE));
    }
    EXPECT_TRUE(save_known_token_clients());
    EXPECT_FALSE(save_known_token_clients());
    EXPECT_NE(root_.read("/panel.log")
                  .find(mend ? "could not be read was mended, and the clients it holds (2) are "
                               "taken in"
                             : "could not be read was removed"),
              std::string::npos)
        << root_.read("/panel.log");

    forget_known_token_clients();
    load_known_token_clients();
    EXPECT_TRUE(known("198.51.100.20", "alice"));
    EXPECT_TRUE(known("2001:db8:66:1::5", "alice"));
    EXPECT_EQ(known("198.51.100.40", "bob", "123456"), mend);
    EXPECT_EQ(known_token_client_count(), mend ? 3u : 2u);
    forget_known_token_clients();
    std::filesystem::remove(root_.path(TOKEN_KNOWN_CLIENTS_FILE));
  }
}

}  // namespace
}  // namespace token_known_clients_test
}  // namespace tarvo::users
