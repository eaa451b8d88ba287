// The memory of counted session ends: which later listings of a session show its end, and the
// memory's bounds and its file across a restart.
#include "users/traffic/counted_ends.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "support/temp_root.hpp"

namespace tarvo::traffic {
namespace counted_ends_test {
namespace {

constexpr double kNow = 1710923400.0;

// Leaves the rest of the record at its defaults, so the cases below differ only in these two
// times. An empty `listed_at` stands for a reader that gives no listing time.
SessionRecord listed(std::optional<double> listed_at, std::optional<double> start) {
  SessionRecord record;
  record.listed_at = listed_at;
  record.connected_at = start;
  return record;
}

// An end at 1000 of a session begun at 400 (where it says), counted at 1010.
CountedEnd end_of(const std::string& key, bool tagged, bool peer,
                  std::optional<double> start = 400.0) {
  // The initializer takes peer before tagged, the reverse of this helper's parameters. Both are
  // bool, so a swap would compile silently.
  return {key, start, 1000, 1010, peer, tagged};
}

// The listing times sit around the end at 1000 and its counting at 1010: 990 and 1000 are not past
// the end, while 1020 is later than both. Only in the later listings do the start, the tag and the
// peer flag decide. A start of 401.5 against 400 still passes as the same session, so starts need
// not be equal to the digit.
TEST(CountedEndRule, AListingShowsTheEndedSessionOnlyWhenItIsThatSession) {
  struct Case {
    const char* what;
    CountedEnd end;
    SessionRecord live;
    bool shows;
  } cases[] = {
      {"a held listing taken before the end", end_of("k", false, false), listed(990, 400), true},
      {"held, of a peer", end_of("k", false, true), listed(1000, 0), true},
      {"listed since, the same start", end_of("k", false, false), listed(1020, 401.5), true},
      {"listed since, a start after the end: another session", end_of("k", true, false),
       listed(1020, 1015), false},
      {"listed since, no start, a key of that session alone", end_of("k", true, false),
       listed(1020, std::nullopt), true},
      {"listed since, no start, an address given again", end_of("k", false, false),
       listed(1020, std::nullopt), false},
      {"listed since, the end's start unknown", end_of("k", true, false, std::nullopt),
       listed(1020, 1015), true},
      {"a peer listed since: made anew", end_of("k", false, true), listed(1020, 400), false},
      {"a peer of a reader that gives no listing time", end_of("k", false, true),
       listed(std::nullopt, 400), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shows_counted_end(c.end, c.live), c.shows);
  }
}

// The memory outlives a single test, so it is cleared on both sides of each one. The manual clock
// makes ages exact: time moves only when a test advances it.
class CountedEndsMemory : public testing::TempRootTest {
 protected:
  void SetUp() override {
    timeutil::use_manual_clock(kNow);
    log::setup_panel_log(root_.path("/panel.log"));
    clear_counted_ends();
  }
  void TearDown() override {
    clear_counted_ends();
    log::reset_for_tests();
    timeutil::use_system_clock();
  }
  static CountedEnd counted(const std::string& key, double counted_at) {
    // The end lies five seconds before its counting. The session is tagged and no peer, and
    // `counted_at` is what the tests vary to age an entry.
    return {key, 100.0, counted_at - 5, counted_at, false, true};
  }
};

TEST_F(CountedEndsMemory, OutlivesARestartAndForgetsWhatNoListingCanStillShow) {
  EXPECT_TRUE(counted_ends()->empty());
  // Noting also writes the file, otherwise the reread that follows would find nothing.
  note_counted_ends(
      {counted("a|main|cisco|10.10.20.2@41", kNow), counted("b|node_3|l2tp|x", kNow)});
  // The panel started again: read back from the file.
  reread_counted_ends();
  const std::shared_ptr<const CountedEnds> kept = counted_ends();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(*kept->find("a|main|cisco|10.10.20.2@41"), counted("a|main|cisco|10.10.20.2@41", kNow));
  // The key is matched whole: without its `@41` the same address finds nothing.
  EXPECT_FALSE(kept->find("a|main|cisco|10.10.20.2"));
  EXPECT_EQ(root_.mode(COUNTED_ENDS_FILE), 0600);

  // Past the time a listing may still show them, they go at the next note.
  timeutil::advance(COUNTED_END_KEEP + 1);
  // The two older entries are now one second past the keep time. The size of 1 after this note
  // shows that both went and only the new entry was written.
  note_counted_ends({counted("c|main|openvpn|10.8.0.2@1710923000", timeutil::now())});
  reread_counted_ends();
  ASSERT_EQ(counted_ends()->size(), 1u);
  EXPECT_TRUE(counted_ends()->find("c|main|openvpn|10.8.0.2@1710923000"));
}

TEST_F(CountedEndsMemory, ATrafficResetIsKeptForADayAndTellsWhichSessionsBeganBeforeIt) {
  note_traffic_resets({"amy", "bob"}, kNow);
  reread_counted_ends();
  std::shared_ptr<const CountedEnds> kept = counted_ends();
  EXPECT_EQ(kept->reset_of("amy"), kNow);
  EXPECT_TRUE(kept->began_before_reset("amy", kNow - 1));
  EXPECT_TRUE(kept->began_before_reset("amy", std::nullopt));  // a start that is not known
  EXPECT_FALSE(kept->began_before_reset("amy", kNow + 1));
  EXPECT_FALSE(kept->began_before_reset("carol", kNow - 1));
  // One second past the keep time, bob is noted again and amy is not. Amy's reset is dropped,
  // while bob's moves to the new time.
  timeutil::advance(COUNTED_RESET_KEEP + 1);
  note_traffic_resets({"bob"}, timeutil::now());
  reread_counted_ends();
  EXPECT_FALSE(counted_ends()->reset_of("amy"));
  EXPECT_EQ(counted_ends()->reset_of("bob"), timeutil::now());
}

TEST_F(CountedEndsMemory, KeepsTheNewestWithinItsBound) {
  std::vector<CountedEnd> ends;
  // The bound is included, so this makes one entry more than fits. Each is counted a millisecond
  // after the one before, which makes entry 0 the oldest and the only one to go.
  for (size_t i = 0; i <= COUNTED_ENDS_MOST; ++i)
    ends.push_back(counted("u|main|cisco|" + std::to_string(i), kNow - 100 + i * 1e-3));
  note_counted_ends(std::move(ends));
  const std::shared_ptr<const CountedEnds> kept = counted_ends();
  EXPECT_EQ(kept->size(), COUNTED_ENDS_MOST);
  EXPECT_FALSE(kept->find("u|main|cisco|0"));
  EXPECT_TRUE(kept->find("u|main|cisco|1"));
  EXPECT_TRUE(kept->find("u|main|cisco|" + std::to_string(COUNTED_ENDS_MOST)));
}

TEST_F(CountedEndsMemory, AFileThatCannotBeReadStartsWithoutAndIsWrittenAgain) {
  // One text does not parse at all; the other is valid JSON whose `ends` is a number.
  for (const char* damaged : {"not json", R"({"ends": 3})"}) {
    SCOPED_TRACE(damaged);
    root_.write(COUNTED_ENDS_FILE, damaged);
    reread_counted_ends();
    // On the second pass the memory still held the entry noted in the first, so being empty here
    // means the failed reread also dropped what was in memory.
    EXPECT_TRUE(counted_ends()->empty());
    EXPECT_NE(root_.read("/panel.log").find("memory of counted session ends"), std::string::npos);
    note_counted_ends({counted("a|main|cisco|x@1", kNow)});
    // Reading back the one entry shows that the note replaced the damaged text with a readable
    // file.
    reread_counted_ends();
    EXPECT_EQ(counted_ends()->size(), 1u);
  }
}

}  // namespace
}  // namespace counted_ends_test
}  // namespace tarvo::traffic
