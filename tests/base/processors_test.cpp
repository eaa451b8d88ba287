#include "base/processors.hpp"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// The count follows the affinity that `taskset` or a container gives, not the machine's count.
TEST(ProcessorsTest, UsableCountFollowsTheAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(processors::usable(), static_cast<std::size_t>(CPU_COUNT(&all)));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  std::size_t narrowed = 0;
  // On a thread of its own, so that the test's thread keeps its affinity whatever happens.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = processors::usable();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace tarvo
