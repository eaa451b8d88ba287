// The journal of creations under way in a temporary root: one occurrence per creation of a name,
// taken out by its own entry, and a journal that cannot be written refuses the entry.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_root.hpp"
#include "users/creation/journal.hpp"

namespace tarvo::users {
namespace {

using Names = std::vector<std::string>;

class CreationJournalTest : public testing::TempRootTest {};

TEST_F(CreationJournalTest, EachEntryHoldsOneOccurrenceOfItsName) {
  EXPECT_EQ(creation_journal_names(), Names{});
  std::optional<CreationJournalEntry> first("a");
  std::optional<CreationJournalEntry> second("a");
  {
    CreationJournalEntry other("b");
    EXPECT_EQ(creation_journal_names(), (Names{"a", "a", "b"}));
    EXPECT_EQ(root_.read(CREATION_JOURNAL_PATH), R"(["a", "a", "b"])");
    EXPECT_EQ(root_.mode(CREATION_JOURNAL_PATH), 0600);
    EXPECT_EQ(root_.mode("/root/instance"), 0700);
  }
  first->release();
  first->release();
  EXPECT_EQ(creation_journal_names(), Names{"a"});
  second.reset();
  EXPECT_EQ(root_.read(CREATION_JOURNAL_PATH), "[]");

  // A name left by an earlier process goes only when it is taken out.
  root_.write(CREATION_JOURNAL_PATH, R"(["old", "old"])");
  { CreationJournalEntry entry("c"); }
  EXPECT_EQ(creation_journal_names(), (Names{"old", "old"}));
  remove_from_creation_journal("old");
  EXPECT_EQ(creation_journal_names(), Names{});
}

TEST_F(CreationJournalTest, AJournalThatCannotBeWrittenRefusesTheEntry) {
  root_.write("/root/instance", "a file where the folder should be");
  EXPECT_THROW(CreationJournalEntry("a"), CreationJournalError);
  EXPECT_EQ(root_.read("/root/instance"), "a file where the folder should be");
}

}  // namespace
}  // namespace tarvo::users
