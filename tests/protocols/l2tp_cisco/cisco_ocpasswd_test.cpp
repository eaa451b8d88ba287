/*
 * Runs the single and the bulk writer of the ocpasswd file on a file under a temporary root and
 * compares what is left there line by line. Hashes differ from call to call, so the expected texts
 * carry the plain password behind a "#", and expect_file hashes it again with the setting of the
 * stored hash. The rows of a table start from a removed folder and so do not lean on one another;
 * the file's mode and the panel log are checked as well as its text. Later tests hand the file to
 * the ocpasswd tool and to several threads at once.
 */
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "credential_fixture.hpp"
#include "support/tools.hpp"

namespace tarvo::l2tp_cisco {
namespace {

const std::string kPath = CISCO_OCPASSWD_PATH;

class CiscoOcpasswdTest : public CredentialFileTest {
 protected:
  std::string file() const { return root_.read(kPath); }

  // Compares the file with the expected text, where a line "<user>:*:#<password>" stands for
  // the user's entry hashed from that password.
  void expect_file(const std::string& expected, const std::string& name) const {
    std::string actual = file();
    // lines_of gives the same single line for "a:*:x" and "a:*:x\n", so the line end at the end of
    // the file is compared here. Empty text counts as ended on both sides.
    EXPECT_EQ(actual.empty() || actual.ends_with('\n'),
              expected.empty() || expected.ends_with('\n'))
        << name;
    std::vector<std::string> want = lines_of(expected), got = lines_of(actual);
    // Stops this comparison on a wrong line count, since the loop indexes both lists with the same
    // i.
    ASSERT_EQ(got.size(), want.size()) << name << "\n" << actual;
    std::map<std::string, std::string> made;  // one entry per user and call
    for (size_t i = 0; i < want.size(); ++i) {
      size_t mark = want[i].find(":*:#");
      if (mark == std::string::npos) {
        EXPECT_EQ(got[i], want[i]) << name;
        continue;
      }
      if (auto [it, first] = made.emplace(want[i], got[i]); !first) {
        EXPECT_EQ(got[i], it->second) << name;
      }
      // For "bob:*:#pw" mark is 3: the prefix is the first 6 characters, "bob:*:", and the
      // password starts at 7, behind the "#".
      std::string prefix = want[i].substr(0, mark + 3);
      ASSERT_TRUE(got[i].starts_with(prefix)) << name << ": " << got[i];
      std::string hash = got[i].substr(prefix.size());
      // SHA-512 crypt without a rounds field: 3 characters of "$6$", 16 of salt, a "$" and 86 of
      // digest make 106.
      EXPECT_EQ(hash.size(), 106u) << name;
      EXPECT_TRUE(hash.starts_with("$6$")) << name;
      EXPECT_TRUE(crypt_matches(want[i].substr(mark + 4), hash)) << name << ": " << got[i];
    }
  }
};

// The user is bob in all rows. A line is his when the text before its first colon is exactly
// "bob", so "bobby" and " bob" stay, while "bob:staff:y" is rewritten with "*" as its group. Blank
// lines go with any change, even one that finds no user.
TEST_F(CiscoOcpasswdTest, SingleChangesKeepEveryOtherLineInPlace) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no folder and no file
    // Both nullopt and "" mean no password, which turns add and update into a removal.
    std::optional<std::string> password;
    std::string action;
    std::string after;
  } cases[] = {
      {"add replaces in place", "carol:*:h1\nbob:*:old\ndave:*:h2\n", "pw", "add",
       "carol:*:h1\nbob:*:#pw\ndave:*:h2\n"},
      {"update of a missing user appends", "carol:*:h1\n# note\n", "pw", "update",
       "carol:*:h1\n# note\nbob:*:#pw\n"},
      {"delete of a missing user drops only blanks", "a:*:x\n\n  \t\nb:*:y\n", std::nullopt,
       "delete", "a:*:x\nb:*:y\n"},
      {"add without a password removes the user", "bob:*:old\na:*:x\n", "", "add", "a:*:x\n"},
      {"update without a password removes the user", "bob:*:old\n", std::nullopt, "update", ""},
      {"two lines become two entries", "bob:*:1\na:*:x\nbob:*:2\n", "pw", "update",
       "bob:*:#pw\na:*:x\nbob:*:#pw\n"},
      {"two lines deleted", "bob:*:1\na:*:x\nbob:*:2\n", std::nullopt, "delete", "a:*:x\n"},
      {"bobby, a blank-led bob and another group", "bobby:*:b\n bob:*:x\nbob:staff:y\n", "pw",
       "add", "bobby:*:b\n bob:*:x\nbob:*:#pw\n"},
      {"missing folder and file, add", std::nullopt, "pw", "add", "bob:*:#pw\n"},
      {"missing folder and file, delete", std::nullopt, std::nullopt, "delete", ""},
      {"CR LF read as LF", "a:*:x\r\nbob:*:old\r\n", "pw", "add", "a:*:x\nbob:*:#pw\n"},
      {"appended entry gets its own line", "a:*:x", "pw", "add", "a:*:x\nbob:*:#pw\n"},
      {"a last line without line end stays so", "a:*:x", std::nullopt, "delete", "a:*:x"},
  };
  for (const Case& c : cases) {
    // The folder goes too, so the rows without a file also show that the writer makes the folder.
    std::filesystem::remove_all(root_.path("/etc/ocserv"));
    if (c.before) root_.write(kPath, *c.before, 0640);
    // Deleting a user who is not there counts as success, even where there was no file.
    EXPECT_TRUE(manage_cisco_user_local_single("bob", c.password, c.action)) << c.name;
    expect_file(c.after, c.name);
    // 0640 is not the mode of a new file, so this tells a kept mode from one set afresh; the rows
    // without a file expect 0600.
    EXPECT_EQ(root_.mode(kPath), c.before ? 0640 : 0600) << c.name;
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(CiscoOcpasswdTest, EveryHashHasAFreshSalt) {
  std::string a = ocpasswd_hash("same"), b = ocpasswd_hash("same");
  EXPECT_NE(a, b);
  for (const std::string& h : {a, b}) {
    EXPECT_EQ(h.size(), 106u);
    EXPECT_EQ(h.substr(0, 3), "$6$");
    // Index 19 is the first place after "$6$" and the 16 characters of salt.
    EXPECT_EQ(h[19], '$');
    EXPECT_TRUE(crypt_matches("same", h));
    EXPECT_FALSE(crypt_matches("other", h));
  }
}

// Users already in the file keep their place, and new ones follow at the end in the order of the
// map: n2, n1, n3 in the first row, not sorted. A map type that sorts its keys would break that
// row and the one with the missing file.
TEST_F(CiscoOcpasswdTest, BulkAppliesTheWholeMapInOneRewrite) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "u" + std::to_string(i) + ":*:h" + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::optional<std::string> before;
    // User to action and password. A delete of an absent user, or an add without a password,
    // leaves the other changes of the map in force.
    FileOpMap ops;
    std::string after;
  } cases[] = {
      {"three new users after ten",
       ten,
       {{"n2", {"add", "2"}}, {"n1", {"update", "1"}}, {"n3", {"add", "3"}}},
       ten + "n2:*:#2\nn1:*:#1\nn3:*:#3\n"},
      {"update in the middle",
       "a:*:x\nmid:*:old\nz:*:y\n",
       {{"mid", {"update", "m"}}},
       "a:*:x\nmid:*:#m\nz:*:y\n"},
      {"delete of an absent user, add of a present one",
       "a:*:x\nbob:*:old\nz:*:y\n",
       {{"ghost", {"delete", std::nullopt}}, {"bob", {"add", "b"}}},
       "a:*:x\nbob:*:#b\nz:*:y\n"},
      {"two lines of one user",
       "bob:*:1\na:*:x\nbob:g:2\nc:*:z\nc:*:w\n",
       {{"bob", {"add", "b"}}, {"c", {"delete", std::nullopt}}},
       "bob:*:#b\na:*:x\nbob:*:#b\n"},
      {"lines without a colon and comments stay, blanks go",
       "# c: d\nplain\n\n \nbob:*:o\n",
       {{"bob", {"delete", std::nullopt}}},
       "# c: d\nplain\n"},
      {"add without a password",
       "bob:*:o\na:*:x\n",
       {{"bob", {"add", std::nullopt}}, {"new", {"add", ""}}},
       "a:*:x\n"},
      {"missing file",
       std::nullopt,
       {{"b", {"add", "2"}}, {"a", {"add", "1"}}},
       "b:*:#2\na:*:#1\n"},
      {"appended entries after a last line without line end",
       "a:*:x",
       {{"b", {"add", "2"}}},
       "a:*:x\nb:*:#2\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_.path("/etc/ocserv"));
    if (c.before) root_.write(kPath, *c.before, 0644);
    EXPECT_TRUE(bulk_manage_cisco_users_local(c.ops)) << c.name;
    expect_file(c.after, c.name);
    EXPECT_EQ(root_.mode(kPath), c.before ? 0644 : 0600) << c.name;
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(CiscoOcpasswdTest, UnsafeNamesPasswordsAndActionsAreRefused) {
  // One text for all rows: no row may change it, so it is compared once, after the last call.
  const std::string before = "alice:*:h\n";
  root_.write(kPath, before, 0600);
  struct Case {
    std::string user;
    std::optional<std::string> password;
    std::string action;
  } cases[] = {
      {"bad name", "pw", "add"},  {"a:b", "pw", "add"},        {"", std::nullopt, "delete"},
      {"alice", "p:w", "add"},    {"alice", "p\"w", "update"}, {"alice", "p\rw", "add"},
      {"alice", "pw", "disable"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(manage_cisco_user_local_single(c.user, c.password, c.action)) << c.user;
    // The same change goes through both writers, and each logs one line for it. Seven rows
    // therefore give seven lines of either kind, and a map of one entry reads "1 of 1 changes
    // refused".
    EXPECT_FALSE(bulk_manage_cisco_users_local({{c.user, {c.action, c.password}}})) << c.user;
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(log_lines_starting("❌ Critical Error managing Cisco user "), 7);
  EXPECT_EQ(log_lines_starting("Error in bulk Cisco file update: 1 of 1 changes refused"), 7);
  // The log may name the user, but not repeat the refused password.
  EXPECT_EQ(log_text().find("p:w"), std::string::npos);
}

TEST_F(CiscoOcpasswdTest, AFolderAtTheFilePathFailsWithTheErrorLine) {
  // Makes ocpasswd itself a folder. Reading or replacing it as a file then fails for root too,
  // whom a missing permission bit would not stop.
  std::filesystem::create_directories(root_.path(kPath));
  EXPECT_FALSE(manage_cisco_user_local_single("bob", std::string("pw"), "add"));
  EXPECT_FALSE(bulk_manage_cisco_users_local({{"bob", {"add", "pw"}}}));
  EXPECT_EQ(log_lines_starting("❌ Critical Error managing Cisco user bob: "), 1);
  EXPECT_EQ(log_lines_starting("Error in bulk Cisco file update: "), 1);
  EXPECT_NE(log_text().find("/etc/ocserv/ocpasswd"), std::string::npos);
}

// The daemon's own tool reads what we write: it finds our entries (lock, unlock, delete act on
// them) and keeps the hash we made, which verifies the password.
TEST_F(CiscoOcpasswdTest, TheOcpasswdToolReadsOurEntries) {
  if (!testing::on_path("ocpasswd")) GTEST_SKIP() << "ocpasswd is not installed";
  ASSERT_TRUE(manage_cisco_user_local_single("alice", std::string("s3cret pass"), "add"));
  ASSERT_TRUE(bulk_manage_cisco_users_local({{"bob", {"add", "b0b"}}, {"carol", {"add", "c"}}}));
  // The tool is a process of its own and knows nothing of the temporary root, so it needs the real
  // path.
  const std::string real = root_.path(kPath);
  const std::string ours = file();
  std::string alice_hash = lines_of(ours)[0].substr(std::string("alice:*:").size());
  EXPECT_TRUE(crypt_matches("s3cret pass", alice_hash));

  ASSERT_TRUE(testing::tool_output({"ocpasswd", "-c", real, "-l", "alice"}));
  // Locking puts a "!" before the hash and leaves the rest, so the unlock below must bring back
  // exactly the text we wrote.
  EXPECT_EQ(lines_of(file())[0], "alice:*:!" + alice_hash);
  ASSERT_TRUE(testing::tool_output({"ocpasswd", "-c", real, "-u", "alice"}));
  ASSERT_TRUE(testing::tool_output({"ocpasswd", "-c", real, "-d", "bob"}));
  std::vector<std::string> after = lines_of(file());
  ASSERT_EQ(after.size(), 2u) << file();
  EXPECT_EQ(after[0], "alice:*:" + alice_hash);
  // Carol was the third line and moves up to second once bob is gone; her entry must be unchanged
  // by the tool's rewrites.
  EXPECT_EQ(after[1], lines_of(ours)[2]);

  // And we read what the tool wrote.
  ASSERT_TRUE(manage_cisco_user_local_single("alice", std::string("n3w"), "update"));
  after = lines_of(file());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(crypt_matches("n3w", after[0].substr(std::string("alice:*:").size())));
}

// A writer that read the file before another's rewrite and wrote after it would drop the other's
// line. The threads mix both writers, so the two must exclude each other and not just calls of
// their own kind.
TEST_F(CiscoOcpasswdTest, ConcurrentWritersLoseNoLine) {
  root_.write(kPath, "keep:*:k\nold0:*:x\nold1:*:y\n", 0600);
  constexpr int kThreads = 8, kUsers = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kUsers; ++i) {
        std::string user = "u" + std::to_string(t) + "_" + std::to_string(i);
        // Users 0, 2 and 4 of a thread go through the bulk writer, 1, 3 and 5 through the single
        // one. Results are not looked at here: a failed call shows later as a missing line or as
        // text in the log.
        if (i % 2 == 0) {
          bulk_manage_cisco_users_local({{user, {"add", "p" + user}}});
        } else {
          manage_cisco_user_local_single(user, "p" + user, "add");
        }
      }
      // Threads 0 and 1 remove old0 and old1, so deletions compete with the additions as well.
      if (t < 2) manage_cisco_user_local_single("old" + std::to_string(t), std::nullopt, "delete");
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines = lines_of(file());
  // The kept line and 8 * 6 new users make 49; a lost addition gives fewer, a lost deletion more.
  ASSERT_EQ(lines.size(), 1u + kThreads * kUsers);
  EXPECT_EQ(lines[0], "keep:*:k");
  std::set<std::string> seen;
  for (size_t i = 1; i < lines.size(); ++i) {
    // The order of the threads is open, so the name is taken from the line itself, and the
    // password follows from the name. The set catches a user written twice.
    std::string user = lines[i].substr(0, lines[i].find(':'));
    ASSERT_TRUE(lines[i].starts_with(user + ":*:$6$")) << lines[i];
    EXPECT_TRUE(crypt_matches("p" + user, lines[i].substr(user.size() + 3))) << lines[i];
    EXPECT_TRUE(seen.insert(user).second) << user;
  }
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace tarvo::l2tp_cisco
