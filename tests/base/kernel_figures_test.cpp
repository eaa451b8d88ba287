// The kernel figure readers over fixture texts and over this machine's own /proc.
#include "base/kernel_figures.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarvo::kernel {
namespace {

// Only the first line of the text counts. The cpu0 row after it is not mixed in, and its label is
// told apart from the numbers.
TEST(KernelFigures, StatSummaryLine) {
  auto line = stat_summary("cpu  10 2 3 400 5 0 1 0 7 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->label, "cpu");
  EXPECT_EQ(line->numbers, (std::vector<int64_t>{10, 2, 3, 400, 5, 0, 1, 0, 7, 0}));
  // The second text holds a good cpu line, but behind an empty first line, so there is no summary.
  // In the third, the single x voids the whole line instead of ending the list at 1 and 2.
  for (const char* bad : {"", "\ncpu 1 2 3 4 5\n", "cpu 1 2 x 4 5\n"})
    EXPECT_FALSE(stat_summary(bad)) << bad;
}

TEST(KernelFigures, MeminfoTableIsStrict) {
  // Values stay in the unit the line gives: 8000000 kB reads as 8000000, and a line without a unit
  // is taken too.
  auto table =
      parse_meminfo("MemTotal:        8000000 kB\nSwapTotal:       0 kB\nHugePages_Total:    0\n");
  EXPECT_EQ(table.at("MemTotal"), 8000000);
  EXPECT_EQ(table.at("SwapTotal"), 0);
  EXPECT_EQ(table.at("HugePages_Total"), 0);
  EXPECT_THROW(parse_meminfo("MemTotal 8000000 kB\n"), std::runtime_error);
  EXPECT_THROW(parse_meminfo("MemTotal: lots kB\n"), std::runtime_error);
  // One blank line between two good ones refuses the whole text.
  EXPECT_THROW(parse_meminfo("MemTotal: 5 kB\n\nMemFree: 1 kB\n"), std::runtime_error);
}

TEST(KernelFigures, FirstCpuMhz) {
  // The first of two matching lines wins, 800.5 and not 900, with tabs or a space before the
  // colon.
  EXPECT_EQ(first_cpu_mhz("processor\t: 0\ncpu MHz\t\t: 800.500\ncpu MHz : 900\n"), 800.5);
  EXPECT_FALSE(first_cpu_mhz("processor\t: 0\nmodel name\t: Virtual\n"));
  EXPECT_FALSE(first_cpu_mhz("cpu MHz unknown\n"));
  EXPECT_FALSE(first_cpu_mhz("cpu MHz : fast\n"));
}

TEST(KernelFigures, ThisMachine) {
  auto line = stat_summary(read_proc_file(PROC_ROOT, "stat"));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->label, "cpu");
  EXPECT_GE(line->numbers.size(), 5u);
  EXPECT_GT(parse_meminfo(read_proc_file(PROC_ROOT, "meminfo")).at("MemTotal"), 0);
  FsBlocks root = fs_blocks("/");
  EXPECT_GT(root.blocks, 0u);
  EXPECT_LE(root.free, root.blocks);
  EXPECT_THROW(read_proc_file("/nonexistent-proc", "stat"), std::runtime_error);
  EXPECT_THROW(fs_blocks("/nonexistent-folder"), std::runtime_error);
}

}  // namespace
}  // namespace tarvo::kernel
