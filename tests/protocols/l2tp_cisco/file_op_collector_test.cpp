#include "protocols/l2tp_cisco/file_op_collector.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "credential_fixture.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"

namespace tarvo::l2tp_cisco {
namespace {

std::vector<std::string> users_of(const FileOpMap& map) {
  std::vector<std::string> users;
  for (const auto& [user, op] : map) users.push_back(user);
  return users;
}

TEST(FileOpMapTest, ALaterChangeReplacesTheFirstAndKeepsItsPlace) {
  FileOpMap map;
  map.record("B", {"add", "1"});
  map.record("A", {"add", "2"});
  map.record("B", {"delete", std::nullopt});
  EXPECT_EQ(users_of(map), (std::vector<std::string>{"B", "A"}));
  ASSERT_NE(map.find("B"), nullptr);
  EXPECT_EQ(map.find("B")->action, "delete");
  EXPECT_EQ(map.find("B")->password, std::nullopt);
  EXPECT_EQ(map.find("A")->password, "2");
  EXPECT_EQ(map.find("C"), nullptr);
  EXPECT_EQ(map.size(), 2u);
  FileOpMap copy = map;
  EXPECT_EQ(users_of(copy), users_of(map));
}

TEST(FileOpMapTest, RecordingFromManyThreadsKeepsOneEntryPerUser) {
  FileOpMap map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&map, t] {
      for (int i = 0; i < 500; ++i) map.record("u" + std::to_string(i), {"add", std::to_string(t)});
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(map.size(), 500u);
  std::vector<std::string> users = users_of(map);
  for (int i = 0; i < 500; ++i) ASSERT_NE(map.find("u" + std::to_string(i)), nullptr);
}

class FileOpCollectorTest : public CredentialFileTest {};

TEST_F(FileOpCollectorTest, TheSingleWritersRecordOnlyOnTheAttachedThread) {
  EXPECT_EQ(active_file_collector(), nullptr);
  FileOpCollector collector;
  set_file_op_collector(&collector);
  EXPECT_EQ(active_file_collector(), &collector);
  // A change that the file would refuse fails at once and is not recorded.
  EXPECT_TRUE(manage_l2tp_user_local_single("bob", std::string("1"), "add"));
  EXPECT_FALSE(manage_l2tp_user_local_single("bad name", std::string("x"), "update"));
  EXPECT_TRUE(manage_l2tp_user_local_single("bob", std::nullopt, "delete"));
  EXPECT_TRUE(manage_cisco_user_local_single("bob", std::string("2"), "update"));
  // Another thread sees no collector and writes at once.
  std::thread([] {
    EXPECT_EQ(active_file_collector(), nullptr);
    EXPECT_TRUE(manage_cisco_user_local_single("carol", std::string("c"), "add"));
  }).join();
  // An action the writers do not defer is not recorded: the writer acts (and refuses) at once.
  EXPECT_FALSE(manage_l2tp_user_local_single("dave", std::string("d"), "lock"));
  set_file_op_collector(nullptr);
  EXPECT_EQ(active_file_collector(), nullptr);

  EXPECT_EQ(users_of(collector.l2tp), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(collector.l2tp.find("bob")->action, "delete");
  ASSERT_NE(collector.cisco.find("bob"), nullptr);
  EXPECT_EQ(collector.cisco.find("bob")->password, "2");
  EXPECT_FALSE(root_.exists(L2TP_CHAP_SECRETS_PATH));
  EXPECT_TRUE(root_.read(CISCO_OCPASSWD_PATH).starts_with("carol:*:$6$"));
  EXPECT_EQ(collector.cisco.find("carol"), nullptr);
  EXPECT_EQ(log_lines_starting("Error managing local L2TP user dave: unknown action 'lock'"), 1);
}

}  // namespace
}  // namespace tarvo::l2tp_cisco
