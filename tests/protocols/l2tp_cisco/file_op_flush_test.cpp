#include "protocols/l2tp_cisco/file_op_flush.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "credential_fixture.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"

namespace tarvo::l2tp_cisco {
namespace {

const std::string kHeader = L2TP_CHAP_SECRETS_HEADER;

std::string entry(const std::string& user, const std::string& password) {
  return "\"" + user + "\" l2tpd \"" + password + "\" *\n";
}

class FileOpFlushTest : public CredentialFileTest {
 protected:
  std::string secrets() const { return root_.read(L2TP_CHAP_SECRETS_PATH); }
  std::string ocpasswd() const { return root_.read(CISCO_OCPASSWD_PATH); }
  // The users of the ocpasswd file, in file order.
  std::vector<std::string> cisco_users() const {
    std::vector<std::string> users;
    for (const std::string& line : lines_of(ocpasswd()))
      users.push_back(line.substr(0, line.find(':')));
    return users;
  }
};

TEST_F(FileOpFlushTest, EmptyMapsLeaveTheirFilesAlone) {
  FileOpCollector collector;
  EXPECT_TRUE(flush_file_op_collector(collector).empty());
  EXPECT_FALSE(root_.exists("/etc/ppp"));
  EXPECT_FALSE(root_.exists("/etc/ocserv"));
  collector.cisco.record("bob", {"add", "pw"});
  EXPECT_TRUE(flush_file_op_collector(collector).empty());
  EXPECT_FALSE(root_.exists("/etc/ppp"));
  EXPECT_EQ(cisco_users(), std::vector<std::string>{"bob"});
}

TEST_F(FileOpFlushTest, AFailedBulkRewriteFallsBackUserByUserInTheMapsOrder) {
  root_.write(L2TP_CHAP_SECRETS_PATH, kHeader + entry("A", "old"), 0600);
  FileOpCollector collector;
  collector.l2tp.record("B", {"add", "b"});
  collector.l2tp.record("bad name", {"add", "x"});
  collector.l2tp.record("A", {"update", "a"});
  collector.l2tp.record("C", {"add", "c"});
  collector.l2tp.record("B", {"update", "b2"});
  collector.cisco.record("bad name", {"add", "x:y"});
  collector.cisco.record("D", {"add", "d"});
  collector.cisco.record("A", {"add", "a"});

  EXPECT_EQ(flush_file_op_collector(collector), std::set<std::string>{"bad name"});
  EXPECT_EQ(secrets(), kHeader + entry("A", "a") + entry("B", "b2") + entry("C", "c"));
  EXPECT_EQ(cisco_users(), (std::vector<std::string>{"D", "A"}));
  EXPECT_EQ(log_lines_starting("Error in bulk L2TP file update: 1 of 4 changes refused"), 1);
  EXPECT_EQ(log_lines_starting("Error in bulk Cisco file update: 1 of 3 changes refused"), 1);
  EXPECT_EQ(log_lines_starting("Error managing local L2TP user bad name: "), 1);
  EXPECT_EQ(log_lines_starting("❌ Critical Error managing Cisco user bad name: "), 1);
}

TEST_F(FileOpFlushTest, BothBulkRewritesSucceedingWriteEachFileOnce) {
  FileOpCollector collector;
  collector.l2tp.record("B", {"add", "b"});
  collector.l2tp.record("A", {"add", "a"});
  collector.cisco.record("B", {"add", "b"});
  collector.cisco.record("A", {"add", "a"});
  EXPECT_TRUE(flush_file_op_collector(collector).empty());
  EXPECT_EQ(secrets(), kHeader + entry("B", "b") + entry("A", "a"));
  EXPECT_EQ(cisco_users(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(log_text(), "");
}

TEST_F(FileOpFlushTest, ChunkedRunnerGivesEveryChunkItsOwnCollector) {
  EXPECT_TRUE(run_user_ops_chunked(
                  {}, [](const std::string&) { return true; }, 25, 12)
                  .empty());
  EXPECT_FALSE(root_.exists("/etc/ppp"));

  std::vector<std::string> names;
  for (int i = 0; i < 26; ++i) names.push_back("user" + std::to_string(i));
  std::mutex mutex;
  std::map<std::string, FileOpCollector*> seen;
  size_t lines_before_last_chunk = 0;
  bool last_chunk_collector_fresh = false;
  auto failed = run_user_ops_chunked(
      names,
      [&](const std::string& user) {
        bool ok = manage_l2tp_user_local_single(user, "p" + user, "add") &&
                  manage_cisco_user_local_single(user, "c" + user, "add");
        std::lock_guard lock(mutex);
        seen[user] = active_file_collector();
        if (user == "user25") {
          lines_before_last_chunk = lines_of(secrets()).size();
          last_chunk_collector_fresh = active_file_collector()->l2tp.find("user0") == nullptr &&
                                       active_file_collector()->l2tp.size() == 1;
        }
        return ok;
      },
      25, 12);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(active_file_collector(), nullptr);
  ASSERT_EQ(seen.size(), 26u);
  for (int i = 0; i < 25; ++i) {
    ASSERT_NE(seen[names[i]], nullptr);
    EXPECT_EQ(seen[names[i]], seen[names[0]]);
  }
  EXPECT_TRUE(last_chunk_collector_fresh);
  EXPECT_EQ(lines_before_last_chunk, 2u + 25);
  // The 26th user came with the second chunk, after the first chunk's rewrite.
  std::vector<std::string> l2tp = lines_of(secrets());
  ASSERT_EQ(l2tp.size(), 2u + 26);
  EXPECT_EQ(l2tp.back() + "\n", entry("user25", "puser25"));
  std::vector<std::string> cisco = cisco_users();
  EXPECT_EQ(std::set<std::string>(cisco.begin(), cisco.end()).size(), 26u);
  EXPECT_EQ(cisco.back(), "user25");

  EXPECT_THROW(run_user_ops_chunked(
                   names, [](const std::string&) { return true; }, 0, 1),
               std::invalid_argument);
}

TEST_F(FileOpFlushTest, ChunkedRunnerListsFailedCrashedAndUnwrittenUsers) {
  std::atomic<int> dup_calls{0};
  auto failed = run_user_ops_chunked(
      {"ok1", "no", "boom", "dup", "dup", "bad name", "ok2"},
      [&](const std::string& user) {
        if (!manage_l2tp_user_local_single(user, "p", "add")) return false;
        if (user == "dup") ++dup_calls;
        if (user == "no") return false;
        if (user == "boom") throw std::runtime_error("kaput");
        return true;
      },
      4, 3);
  EXPECT_EQ(failed, (std::set<std::string>{"no", "boom", "bad name"}));
  EXPECT_EQ(dup_calls, 2);
  EXPECT_EQ(log_lines_starting("Chunked user operation crashed for boom: kaput"), 1);
  // A failed or crashed operation keeps what it recorded; a name given twice gets one entry.
  std::set<std::string> written;
  for (const std::string& line : lines_of(secrets()))
    if (line.starts_with("\"")) written.insert(line.substr(1, line.find('"', 1) - 1));
  EXPECT_EQ(written, (std::set<std::string>{"ok1", "no", "boom", "dup", "ok2"}));
  EXPECT_EQ(lines_of(secrets()).size(), 2u + 5);
}

TEST_F(FileOpFlushTest, ChunkedAndDirectWritersAtOnceLoseNoLine) {
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) names.push_back("c" + std::to_string(i));
  std::vector<std::thread> direct;
  for (int t = 0; t < 3; ++t) {
    direct.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        std::string user = "d" + std::to_string(t) + "_" + std::to_string(i);
        manage_l2tp_user_local_single(user, "p" + user, "add");
        manage_cisco_user_local_single(user, "p" + user, "add");
      }
    });
  }
  auto failed = run_user_ops_chunked(
      names,
      [](const std::string& user) {
        return manage_l2tp_user_local_single(user, "p" + user, "add") &&
               manage_cisco_user_local_single(user, "p" + user, "update");
      },
      25, 12);
  for (auto& thread : direct) thread.join();
  EXPECT_TRUE(failed.empty());

  std::vector<std::string> l2tp = lines_of(secrets());
  ASSERT_EQ(l2tp.size(), 2u + 150);
  std::set<std::string> l2tp_users;
  for (size_t i = 2; i < l2tp.size(); ++i) {
    std::string user = l2tp[i].substr(1, l2tp[i].find('"', 1) - 1);
    EXPECT_EQ(l2tp[i] + "\n", entry(user, "p" + user));
    l2tp_users.insert(user);
  }
  EXPECT_EQ(l2tp_users.size(), 150u);
  std::vector<std::string> cisco = lines_of(ocpasswd());
  ASSERT_EQ(cisco.size(), 150u);
  std::set<std::string> cisco_seen;
  for (const std::string& line : cisco) {
    std::string user = line.substr(0, line.find(':'));
    EXPECT_TRUE(crypt_matches("p" + user, line.substr(user.size() + 3))) << line;
    cisco_seen.insert(user);
  }
  EXPECT_EQ(cisco_seen, l2tp_users);
  EXPECT_EQ(log_text(), "");
}

// A change that a collector holds is overtaken by a later change of the same user, written
// directly or recorded in another collector, whichever is flushed first: the later one stands,
// and the other users of the collector are written as recorded.
TEST_F(FileOpFlushTest, ALaterChangeOfTheSameUserOvertakesOneACollectorHolds) {
  struct Case {
    std::string name;
    std::function<void(FileOpCollector& held)> later;  // after `held` recorded its removal
    bool x_stays;
  };
  auto record = [](FileOpCollector& collector, const std::string& user, const std::string& act) {
    set_file_op_collector(&collector);
    const std::optional<std::string> password =
        act == "delete" ? std::nullopt : std::optional<std::string>("p" + user);
    EXPECT_TRUE(manage_l2tp_user_local_single(user, password, act));
    EXPECT_TRUE(manage_cisco_user_local_single(user, password, act));
    set_file_op_collector(nullptr);
  };
  const std::vector<Case> cases = {
      {"nothing later", [](FileOpCollector&) {}, false},
      {"a direct add",
       [](FileOpCollector&) {
         EXPECT_TRUE(manage_l2tp_user_local_single("x", std::string("px"), "add"));
         EXPECT_TRUE(manage_cisco_user_local_single("x", std::string("px"), "add"));
       },
       true},
      {"another collector's add, flushed first",
       [&](FileOpCollector&) {
         FileOpCollector other;
         record(other, "x", "add");
         EXPECT_TRUE(flush_file_op_collector(other).empty());
       },
       true},
      {"another collector's add, flushed last",
       [&](FileOpCollector& held) {
         FileOpCollector other;
         record(other, "x", "add");
         EXPECT_TRUE(flush_file_op_collector(held).empty());
         EXPECT_TRUE(flush_file_op_collector(other).empty());
       },
       true},
      // The user's own later change in the same collector replaces the first.
      {"the same collector's add", [&](FileOpCollector& held) { record(held, "x", "add"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.write(L2TP_CHAP_SECRETS_PATH, kHeader + entry("x", "px") + entry("y", "py"), 0600);
    root_.write(CISCO_OCPASSWD_PATH, "x:*:h\ny:*:h\n", 0600);
    FileOpCollector held;
    record(held, "x", "delete");
    record(held, "y", "delete");
    c.later(held);
    EXPECT_TRUE(flush_file_op_collector(held).empty());
    EXPECT_EQ(secrets().find("\"x\""), c.x_stays ? kHeader.size() : std::string::npos);
    EXPECT_EQ(secrets().find("\"y\""), std::string::npos);
    EXPECT_EQ(cisco_users(),
              c.x_stays ? std::vector<std::string>{"x"} : std::vector<std::string>{});
  }
  EXPECT_EQ(log_text(), "");
}

// A user added under older rules (an older database, a restore) can be taken out of both files,
// by the direct writers and by a flush; a line of another user that only begins alike stays.
TEST_F(FileOpFlushTest, RemovalsTakeEveryNameTheFilesHold) {
  const std::vector<std::string> odd = {"o'q", "sp ace", "\xda\xa9\xd8\xa7\xd8\xb1\xd8\xa8\xd8\xb1",
                                        "q\"d"};
  const std::string others = entry("sp", "a") + entry("sp acex", "b") + entry("o'qq", "c");
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "flushed" : "direct");
    std::string chap = kHeader, oc;
    for (const std::string& name : odd) {
      chap += entry(name, "pw");
      oc += name + ":*:h\n";
    }
    root_.write(L2TP_CHAP_SECRETS_PATH, chap + others, 0600);
    root_.write(CISCO_OCPASSWD_PATH, oc + "sp:*:h\n", 0600);
    auto remove = [](const std::string& name) {
      return manage_l2tp_user_local_single(name, std::nullopt, "delete") &&
             manage_cisco_user_local_single(name, std::nullopt, "delete");
    };
    if (chunked) {
      EXPECT_TRUE(run_user_ops_chunked(odd, remove, 25, 4).empty());
    } else {
      for (const std::string& name : odd) EXPECT_TRUE(remove(name)) << name;
    }
    EXPECT_EQ(secrets(), kHeader + others);
    EXPECT_EQ(cisco_users(), std::vector<std::string>{"sp"});
  }
  // A name no line can hold is refused.
  EXPECT_FALSE(manage_cisco_user_local_single("a:b", std::nullopt, "delete"));
  EXPECT_FALSE(manage_l2tp_user_local_single("a\nb", std::nullopt, "delete"));
}

}  // namespace
}  // namespace tarvo::l2tp_cisco
