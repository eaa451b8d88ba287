#include "protocols/l2tp_cisco/l2tp_secrets.hpp"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "credential_fixture.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"

namespace tarvo::l2tp_cisco {
namespace l2tp_secrets_test {
namespace {

const std::string kHeader = L2TP_CHAP_SECRETS_HEADER;
const std::string kPath = L2TP_CHAP_SECRETS_PATH;

std::string entry(const std::string& user, const std::string& password) {
  return "\"" + user + "\" l2tpd \"" + password + "\" *\n";
}

class L2tpSecretsTest : public CredentialFileTest {
 protected:
  std::string file() const { return root_.read(kPath); }
};

TEST_F(L2tpSecretsTest, SingleChangesKeepEveryOtherLineInPlace) {
  const std::string alice_new = entry("alice", "new");
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string action;
    std::string after;
  } cases[] = {
      {"add replaces in place", "# c\n\"alice\" l2tpd \"old\" *\n\"bob\" l2tpd \"b\" *\n", "add",
       "# c\n" + alice_new + "\"bob\" l2tpd \"b\" *\n"},
      {"update of a missing user appends", "\"bob\" * \"b\" *\n", "update",
       "\"bob\" * \"b\" *\n" + alice_new},
      {"delete of a missing user", "# c\n\n\"bob\" l2tpd \"b\" *\n", "delete",
       "# c\n\n\"bob\" l2tpd \"b\" *\n"},
      {"two entries, add", "\"alice\" a \"1\" *\n# x\n\"alice\" b \"2\" 10.0.0.2\n", "add",
       alice_new + "# x\n" + alice_new},
      {"two entries, delete", "\"alice\" a \"1\" *\n# x\n\"alice\" b \"2\" *\n", "delete", "# x\n"},
      {"comments, blanks, tabs and others stay", "  # a\n\n \t \n\"bob\"\tl2tpd\t\"b\"\t*\n", "add",
       "  # a\n\n \t \n\"bob\"\tl2tpd\t\"b\"\t*\n" + alice_new},
      {"leading blanks and tabs still match", "   \"alice\"\tl2tpd \"old\" 10.0.0.1\n", "add",
       alice_new},
      {"unquoted name is not the user's, add", "alice l2tpd \"old\" *\n", "add",
       "alice l2tpd \"old\" *\n" + alice_new},
      {"unquoted name is not the user's, delete", "alice l2tpd \"old\" *\n", "delete",
       "alice l2tpd \"old\" *\n"},
      {"text attached to the quote is not the user's", "\"alice\"x l2tpd \"o\" *\n", "delete",
       "\"alice\"x l2tpd \"o\" *\n"},
      {"the match is case-sensitive", "\"Alice\" l2tpd \"o\" *\n", "delete",
       "\"Alice\" l2tpd \"o\" *\n"},
      {"a commented entry is a comment", "#\"alice\" l2tpd \"o\" *\n", "delete",
       "#\"alice\" l2tpd \"o\" *\n"},
      {"missing file, add", std::nullopt, "add", kHeader + alice_new},
      {"missing file, delete", std::nullopt, "delete", kHeader},
      {"CR LF and lone CR read as LF", "# c\r\n\"bob\" l2tpd \"b\" *\r\"carol\" x \"c\" *\r\n",
       "delete", "# c\n\"bob\" l2tpd \"b\" *\n\"carol\" x \"c\" *\n"},
      {"appended entry gets its own line", "\"bob\" l2tpd \"b\" *", "add",
       "\"bob\" l2tpd \"b\" *\n" + alice_new},
      {"last line without a line end stays so", "\"bob\" l2tpd \"b\" *", "delete",
       "\"bob\" l2tpd \"b\" *"},
      {"empty file, add", "", "add", alice_new},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_.path("/etc/ppp"));
    if (c.before) root_.write(kPath, *c.before, 0640);
    EXPECT_TRUE(manage_l2tp_user_local_single("alice", std::string("new"), c.action)) << c.name;
    EXPECT_EQ(file(), c.after) << c.name;
    EXPECT_EQ(root_.mode(kPath), c.before ? 0640 : 0600) << c.name;
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(L2tpSecretsTest, BulkAppliesTheWholeMapInOneRewrite) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    FileOpMap ops;
    std::string after;
  } cases[] = {
      {"replace one, append one",
       "# c\n\"alice\" l2tpd \"old\" *\n\"zed\" l2tpd \"z\" *\n",
       {{"bob", {"add", "pb"}}, {"alice", {"add", "pa"}}},
       "# c\n" + entry("alice", "pa") + "\"zed\" l2tpd \"z\" *\n" + entry("bob", "pb")},
      {"new users follow in the map's order",
       "\"x\" l2tpd \"x\" *",
       {{"c", {"add", "3"}}, {"a", {"update", "1"}}, {"b", {"add", "2"}}},
       "\"x\" l2tpd \"x\" *\n" + entry("c", "3") + entry("a", "1") + entry("b", "2")},
      {"delete and add mixed",
       "# h\n\"alice\" a \"1\" *\n\n\"x\" l2tpd \"x\" *\n\"alice\" b *\n",
       {{"alice", {"delete", std::nullopt}},
        {"ghost", {"delete", std::nullopt}},
        {"bob", {"add", "pb"}}},
       "# h\n\n\"x\" l2tpd \"x\" *\n" + entry("bob", "pb")},
      {"two entries of one user, update",
       "\"alice\" a \"1\" *\n\"x\" l2tpd \"x\" *\n\"alice\"\n",
       {{"alice", {"update", "n"}}},
       entry("alice", "n") + "\"x\" l2tpd \"x\" *\n" + entry("alice", "n")},
      {"empty map rewrites unchanged", "# only\r\n", {}, "# only\n"},
      {"empty map on a missing file", std::nullopt, {}, kHeader},
      {"missing file, two adds",
       std::nullopt,
       {{"b", {"add", "2"}}, {"a", {"add", "1"}}},
       kHeader + entry("b", "2") + entry("a", "1")},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_.path("/etc/ppp"));
    if (c.before) root_.write(kPath, *c.before, 0644);
    EXPECT_TRUE(bulk_manage_l2tp_users_local(c.ops)) << c.name;
    EXPECT_EQ(file(), c.after) << c.name;
    EXPECT_EQ(root_.mode(kPath), c.before ? 0644 : 0600) << c.name;
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(L2tpSecretsTest, UnsafeNamesPasswordsAndActionsAreRefused) {
  const std::string before = kHeader + entry("alice", "old");
  root_.write(kPath, before, 0600);
  struct Case {
    std::string user;
    std::optional<std::string> password;
    std::string action;
  } cases[] = {
      {"bad name", "pw", "add"},         {"a/../b", "pw", "add"},  {"", "pw", "add"},
      {"a\nb", std::nullopt, "delete"},  {"x\"y", "pw", "add"},    {"alice", "", "add"},
      {"alice", std::nullopt, "update"}, {"alice", "p\"w", "add"}, {"alice", "p:w", "add"},
      {"alice", "p\nw", "update"},       {"alice", "p'w", "add"},  {"alice", "pw", "remove"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(manage_l2tp_user_local_single(c.user, c.password, c.action)) << c.user;
    EXPECT_FALSE(
        bulk_manage_l2tp_users_local({{"ok", {"add", "fine"}}, {c.user, {c.action, c.password}}}))
        << c.user;
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(log_lines_starting("Error managing local L2TP user "), 12);
  EXPECT_EQ(log_lines_starting("Error in bulk L2TP file update: 1 of 2 changes refused"), 12);
  // The password never reaches the log; a refused name shows escaped.
  EXPECT_EQ(log_text().find("p\"w"), std::string::npos);
  EXPECT_NE(log_text().find("Error managing local L2TP user 'x\"y': user name not allowed"),
            std::string::npos);
  // Deleting needs no password.
  EXPECT_TRUE(manage_l2tp_user_local_single("alice", std::nullopt, "delete"));
  EXPECT_EQ(file(), kHeader);
}

TEST_F(L2tpSecretsTest, AFolderAtTheFilePathFailsWithTheErrorLine) {
  std::filesystem::create_directories(root_.path(kPath));
  EXPECT_FALSE(manage_l2tp_user_local_single("alice", std::string("pw"), "add"));
  EXPECT_FALSE(bulk_manage_l2tp_users_local({{"alice", {"add", "pw"}}}));
  EXPECT_EQ(log_lines_starting("Error managing local L2TP user alice: "), 1);
  EXPECT_EQ(log_lines_starting("Error in bulk L2TP file update: "), 1);
  EXPECT_NE(log_text().find("/etc/ppp/chap-secrets"), std::string::npos);
}

TEST_F(L2tpSecretsTest, AFailedWriteAfterTheTruncationPutsTheOldContentBack) {
  std::string before = kHeader;
  while (before.size() < 4000) before += entry("user" + std::to_string(before.size()), "pw");
  root_.write(kPath, before, 0600);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limit = old;
  limit.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  bool ok = manage_l2tp_user_local_single("somebody_new", std::string("longer-password"), "add");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(log_lines_starting("Error managing local L2TP user somebody_new: "), 1);
}

TEST_F(L2tpSecretsTest, ConcurrentWritersLoseNoLine) {
  root_.write(kPath, kHeader + entry("gone0", "x") + "# keep\n" + entry("gone1", "x"), 0600);
  constexpr int kThreads = 8, kUsers = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kUsers; ++i) {
        std::string user = "u" + std::to_string(t) + "_" + std::to_string(i);
        if (i % 3 == 0) {
          bulk_manage_l2tp_users_local({{user, {"add", "p" + user}}});
        } else {
          manage_l2tp_user_local_single(user, "old", "add");
          manage_l2tp_user_local_single(user, "p" + user, "update");
          // Written by whichever writer took the change, before the call returned (read under
          // the file's lock, as a rewrite runs in place).
          EXPECT_NE(files::read_locked(kPath).value_or("").find(entry(user, "p" + user)),
                    std::string::npos)
              << user;
        }
      }
      if (t < 2) manage_l2tp_user_local_single("gone" + std::to_string(t), std::nullopt, "delete");
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines = lines_of(file());
  ASSERT_EQ(lines.size(), 3u + kThreads * kUsers);
  EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", kHeader);
  EXPECT_EQ(lines[2], "# keep");
  std::set<std::string> seen;
  for (size_t i = 3; i < lines.size(); ++i) {
    std::string user = lines[i].substr(1, lines[i].find('"', 1) - 1);
    EXPECT_EQ(lines[i] + "\n", entry(user, "p" + user));
    EXPECT_TRUE(seen.insert(user).second) << user;
  }
  EXPECT_EQ(log_text(), "");
}

// Edits of one file made at the same time may share a rewrite; one that fails fails alone.
TEST_F(L2tpSecretsTest, AFailingEditAmongConcurrentOnesFailsAlone) {
  root_.write(kPath, kHeader, 0600);
  constexpr int kThreads = 8, kRounds = 10;
  std::vector<std::thread> threads;
  std::vector<int> failed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failed] {
      for (int i = 0; i < kRounds; ++i) {
        std::string user = "u" + std::to_string(t) + "_" + std::to_string(i);
        try {
          rewrite_credential_file(kPath, kHeader, [&](std::vector<std::string> lines) {
            if (t == 0) throw std::runtime_error("refused");
            lines.push_back(entry(user, "p"));
            return lines;
          });
        } catch (const std::runtime_error&) {
          ++failed[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed[0], kRounds);
  std::vector<std::string> lines = lines_of(file());
  ASSERT_EQ(lines.size(), 2u + (kThreads - 1) * kRounds);
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(failed[t], 0);
    for (int i = 0; i < kRounds; ++i) {
      std::string user = "u" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_NE(file().find(entry(user, "p")), std::string::npos) << user;
    }
  }
}

}  // namespace
}  // namespace l2tp_secrets_test
}  // namespace tarvo::l2tp_cisco
