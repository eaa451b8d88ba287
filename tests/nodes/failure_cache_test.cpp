// The tick's upkeep of the node failure cache: by age (an hour, inclusive) and by size.
#include "nodes/failure_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::nodes {
namespace {

class FailureCacheUpkeep : public ::testing::Test {
 protected:
  void SetUp() override { clear_node_failure_cache(); }
  void TearDown() override { clear_node_failure_cache(); }
};

TEST_F(FailureCacheUpkeep, DropsEntriesOlderThanAnHourAndKeepsOneExactlyThatOld) {
  const double now = 1'000'000;
  record_node_failure("exact:7506", now - 3600);
  record_node_failure("older:7506", now - 3600.5);
  record_node_failure("fresh", now - 10);
  // A node's mark of a missed change is the only record that it needs its catch-up: kept.
  note_missed_change("older", now - 7200);
  prune_node_failure_cache(now);
  EXPECT_TRUE(node_failure_time("exact:7506"));
  EXPECT_FALSE(node_failure_time("older:7506"));
  EXPECT_TRUE(node_failure_time("fresh"));
  EXPECT_TRUE(take_missed_changes("older"));
  EXPECT_FALSE(take_missed_changes("older"));
}

TEST_F(FailureCacheUpkeep, KeepsTheNewestEntriesWhenOverTheSizeBound) {
  const double now = 1'000'000;
  for (int i = 0; i < 5001; ++i) {
    record_node_failure("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                        now - 3000 + i * 0.5);
  }
  prune_node_failure_cache(now);
  EXPECT_EQ(node_failure_cache_size(), 5000u);
  EXPECT_FALSE(node_failure_time("10.0.0.0"));  // the oldest
  EXPECT_TRUE(node_failure_time("10.0.0.1"));

  prune_node_failure_cache(now);
  EXPECT_EQ(node_failure_cache_size(), 5000u);

  // Equal times: the first in key order goes.
  clear_node_failure_cache();
  record_node_failure("b", now - 1);
  record_node_failure("a", now - 1);
  record_node_failure("c", now);
  prune_node_failure_cache(now, FAILURE_MAX_AGE, 2);
  EXPECT_FALSE(node_failure_time("a"));
  EXPECT_TRUE(node_failure_time("b"));
  EXPECT_TRUE(node_failure_time("c"));
}

}  // namespace
}  // namespace tarvo::nodes
