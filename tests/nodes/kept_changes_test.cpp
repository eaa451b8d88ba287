// What each node is owed, in memory and in its file under a temporary root: one entry per user
// in the order of its first miss, the kinds gathered, a confirmation that holds only for the
// latest miss, the list read back as it was after a restart, names and kinds alone in a 0600
// file, and a file that cannot be read never saved over.
#include "nodes/kept_changes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace tarvo::nodes {
namespace {

class KeptChangesTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    keep_changes_on_disk();
    reload_kept_changes();
  }
  void TearDown() override { keep_changes_on_disk(false); }

  // "name:kind+kind" of each entry kept for the address, in order.
  static std::vector<std::string> listed(const std::string& address) {
    std::vector<std::string> out;
    for (const KeptChange& change : kept_changes(address)) {
      std::string kinds;
      for (const std::string& kind : change.kinds) kinds += (kinds.empty() ? "" : "+") + kind;
      out.push_back(change.username + ":" + kinds);
    }
    return out;
  }
  static int64_t ticket_of(const std::string& address, const std::string& name) {
    for (const KeptChange& change : kept_changes(address)) {
      if (change.username == name) return change.ticket;
    }
    return -1;
  }
};

TEST_F(KeptChangesTest, EachUserOnceInTheOrderOfItsFirstMissAcrossARestart) {
  const std::string a = "127.0.0.5", b = "10.0.0.9";
  keep_missed_commands(a, {{"ann", "cisco_single_action"}, {"bob", "kill"}});
  const int64_t first = ticket_of(a, "ann");
  keep_missed_commands(a, {{"ann", "delete_user_completely"}, {"ann", "cisco_single_action"}});
  keep_missed_commands(b, {{"cy", "enable_user"}});
  keep_missed_commands("", {{"nobody", "kill"}});
  EXPECT_EQ(listed(a), (std::vector<std::string>{"ann:cisco_single_action+delete_user_completely",
                                                 "bob:kill"}));
  EXPECT_TRUE(has_kept_changes(b));
  EXPECT_FALSE(has_kept_changes("127.0.0.6"));

  // The file holds names and kinds alone, for the panel only.
  EXPECT_EQ(root_.mode(KEPT_CHANGES_PATH), 0600);
  EXPECT_EQ(root_.read(KEPT_CHANGES_PATH),
            R"({"10.0.0.9": [{"username": "cy", "kinds": ["enable_user"]}], )"
            R"("127.0.0.5": [{"username": "ann", "kinds": ["cisco_single_action", )"
            R"("delete_user_completely"]}, {"username": "bob", "kinds": ["kill"]}]})");

  // A confirmation read before the last miss does not take the user off.
  EXPECT_EQ(confirm_kept_changes(a, {{"ann", first}}), 0u);
  EXPECT_EQ(confirm_kept_changes(a, {{"ann", ticket_of(a, "ann")}, {"ghost", 1}}), 1u);
  EXPECT_EQ(listed(a), std::vector<std::string>{"bob:kill"});

  // After a restart the list is what the file held; refusal words are this process's own.
  note_kept_change_refused(a, "bob", "the agent refused kill: no");
  EXPECT_EQ(kept_changes(a).front().why, "the agent refused kill: no");
  reload_kept_changes();
  EXPECT_EQ(listed(a), std::vector<std::string>{"bob:kill"});
  EXPECT_EQ(kept_changes(a).front().why, "");
  EXPECT_EQ(listed(b), std::vector<std::string>{"cy:enable_user"});

  forget_kept_changes(b);
  EXPECT_FALSE(has_kept_changes(b));
  EXPECT_EQ(root_.read(KEPT_CHANGES_PATH),
            R"({"127.0.0.5": [{"username": "bob", "kinds": ["kill"]}]})");
  EXPECT_EQ(confirm_kept_changes(a, {{"bob", ticket_of(a, "bob")}}), 1u);
  EXPECT_FALSE(any_kept_changes());
  EXPECT_EQ(root_.read(KEPT_CHANGES_PATH), "{}");
}

TEST_F(KeptChangesTest, AFileThatCannotBeReadIsNeverSavedOver) {
  struct Case {
    const char* name;
    std::string text;
    bool link;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"127.0.0.5\": [", false},
      {"a list", "[]", false},
      {"an entry without kinds", R"({"127.0.0.5": [{"username": "ann"}]})", false},
      {"a kind that is no text", R"({"127.0.0.5": [{"username": "ann", "kinds": [1]}]})", false},
      {"a link", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_.path(KEPT_CHANGES_PATH));
    std::string kept_text = c.text;
    if (c.link) {
      root_.write("/root/instance/elsewhere.json", "{}");
      std::filesystem::create_symlink(root_.path("/root/instance/elsewhere.json"),
                                      root_.path(KEPT_CHANGES_PATH));
    } else {
      root_.write(KEPT_CHANGES_PATH, c.text);
    }
    reload_kept_changes();
    EXPECT_FALSE(kept_changes_damage().empty());
    keep_missed_commands("127.0.0.5", {{"bob", "kill"}});
    EXPECT_EQ(listed("127.0.0.5"), std::vector<std::string>{"bob:kill"});
    if (c.link) {
      EXPECT_TRUE(std::filesystem::is_symlink(root_.path(KEPT_CHANGES_PATH)));
      EXPECT_EQ(root_.read("/root/instance/elsewhere.json"), "{}");
    } else {
      EXPECT_EQ(root_.read(KEPT_CHANGES_PATH), kept_text);
    }
  }
}

}  // namespace
}  // namespace tarvo::nodes
