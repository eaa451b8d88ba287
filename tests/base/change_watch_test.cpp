#include "base/change_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_root.hpp"

namespace tarvo::files {
namespace {

namespace fs = std::filesystem;

class ChangeWatchTest : public testing::TempRootTest {
 protected:
  void SetUp() override { root_.write("/etc/f.json", "one"); }
  std::string file() const { return root_.path("/etc/f.json"); }
};

// Each way of changing the file, by any name, changes the mark at the next call; nothing
// happening to it, or a change of another file of the folder, leaves the mark as it was.
TEST_F(ChangeWatchTest, EveryChangeOfTheFileChangesTheMark) {
  const std::string other = root_.path("/var/other");
  root_.write("/var/other", "x");
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"written in place", [&] { root_.write("/etc/f.json", "two"); }},
      {"renamed over",
       [&] {
         root_.write("/etc/new", "three");
         fs::rename(root_.path("/etc/new"), file());
       }},
      {"mode changed", [&] { ::chmod(file().c_str(), 0600); }},
      {"linked elsewhere",
       [&] {
         fs::remove(other);
         fs::create_hard_link(file(), other);
       }},
      {"written by the other link", [&] { root_.write("/var/other", "four"); }},
      {"removed", [&] { fs::remove(file()); }},
      {"created", [&] { root_.write("/etc/f.json", "five"); }},
  };
  ChangeWatch watch(file());
  std::optional<std::uint64_t> last = watch.mark();
  ASSERT_TRUE(last);
  for (const Case& c : cases) {
    EXPECT_EQ(watch.mark(), last) << c.name;
    root_.write("/etc/unrelated", c.name);
    EXPECT_EQ(watch.mark(), last) << c.name;
    c.change();
    std::optional<std::uint64_t> now = watch.mark();
    ASSERT_TRUE(now) << c.name;
    EXPECT_NE(now, last) << c.name;
    last = now;
  }
}

// A link at the path, or a folder that is not there, cannot be told apart from a change: the
// watch says so, and marks again once a plain file in a folder is there.
TEST_F(ChangeWatchTest, WhatCannotBeWatchedGivesNoMark) {
  ChangeWatch watch(file());
  ASSERT_TRUE(watch.mark());
  root_.write("/etc/target", "t");
  fs::remove(file());
  fs::create_symlink(root_.path("/etc/target"), file());
  EXPECT_FALSE(watch.mark());
  EXPECT_FALSE(watch.mark());
  fs::remove(file());
  root_.write("/etc/f.json", "plain again");
  std::optional<std::uint64_t> plain = watch.mark();
  ASSERT_TRUE(plain);
  EXPECT_EQ(watch.mark(), plain);

  fs::remove_all(root_.path("/etc"));
  EXPECT_FALSE(watch.mark());
  EXPECT_FALSE(watch.mark());
  root_.write("/etc/f.json", "back");
  std::optional<std::uint64_t> back = watch.mark();
  ASSERT_TRUE(back);
  EXPECT_NE(back, plain);
  EXPECT_EQ(watch.mark(), back);

  // The folder renamed away, another one put in its place.
  fs::rename(root_.path("/etc"), root_.path("/etc.old"));
  root_.write("/etc/f.json", "another folder");
  std::optional<std::uint64_t> moved = watch.mark();
  if (moved) {
    EXPECT_NE(moved, back);
  }
  root_.write("/etc/f.json", "changed in it");
  std::optional<std::uint64_t> changed = watch.mark();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed, moved);
}

// Threads that mark at once, each with its own watch: each one's mark after a write differs from
// its mark before it.
TEST_F(ChangeWatchTest, EveryThreadSeesAWriteThatCameBeforeItsCall) {
  constexpr int kThreads = 6, kRounds = 100;
  std::atomic<int> round{0};
  std::atomic<int> done{0};
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ChangeWatch watch(file());
      for (int r = 1; r <= kRounds; ++r) {
        std::optional<std::uint64_t> before = watch.mark();
        done.fetch_add(1);
        while (round.load() < r) watch.mark();
        std::optional<std::uint64_t> after = watch.mark();
        if (!before || !after || before == after) missed.fetch_add(1);
        done.fetch_add(1);
      }
    });
  }
  for (int r = 1; r <= kRounds; ++r) {
    while (done.load() < kThreads * (2 * r - 1)) std::this_thread::yield();
    root_.write("/etc/f.json", "round " + std::to_string(r));
    round.store(r);
    while (done.load() < kThreads * 2 * r) std::this_thread::yield();
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace
}  // namespace tarvo::files
