// The pieces of the merge page: part numbers read from uploaded names, the safe download name,
// and the test that a joined file opens as a gzip-compressed tar (real tar and gzip).
#include "backup/merge.hpp"

#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup {
namespace {

TEST(BackupMergeTest, PartNumbersAndDownloadNames) {
  // The archive's name and the part's number come from one ".part", the last.
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::optional<std::int64_t> number;
  } parts[] = {
      {"backup.tar.gz.part", "backup.tar.gz", 1},
      {"backup.tar.gz.part1", "backup.tar.gz", 1},
      {"b.part12", "b", 12},
      {"b.part 3 ", "b", 3},
      {"b.part-2", "b", -2},
      {"b.part0", "b", 0},
      {"b.tar.gz.part2.bak", "b.tar.gz", {}},
      {"notes.txt", {}, {}},
      {"b.part.part4", "b.part", 4},
      {"good.tar.gz.partEVIL.part2", "good.tar.gz.partEVIL", 2},
      {"good.tar.gz.part2.partEVIL", "good.tar.gz.part2", {}},
      {"b.part99999999999999999999", "b", {}},
      // The marker in any case, the archive's name as it is.
      {"good.tar.gz.PART2", "good.tar.gz", 2},
      {"Good.Tar.Gz.Part3", "Good.Tar.Gz", 3},
      {"b.part1.PART", "b.part1", 1},
      {"good.tar.gz", {}, {}},
  };
  for (const Case& c : parts) {
    const std::optional<PartName> read = part_name(c.name);
    ASSERT_EQ(read.has_value(), c.base.has_value()) << c.name;
    if (!read) continue;
    EXPECT_EQ(read->base, *c.base) << c.name;
    EXPECT_EQ(read->number, c.number) << c.name;
  }
  struct Name {
    const char* part1;
    const char* download;
  } names[] = {
      {"backup.tar.gz.part", "backup.tar.gz"},
      {"backup.part1", "backup.tar.gz"},
      {"b.part.part1", "b.part.tar.gz"},
      {"my backup (1).tar.gz.part1", "my_backup_1.tar.gz"},
      {"پشتیبان.part1", "tar.gz"},
      {"../../etc/passwd.part1", "etc_passwd.tar.gz"},
      {"BACKUP.TAR.GZ.PART1", "BACKUP.TAR.GZ"},
  };
  for (const Name& c : names) EXPECT_EQ(merged_download_name(c.part1), c.download) << c.part1;
}

TEST(BackupMergeTest, OnlyAGzipCompressedTarOpens) {
  tarvo::testing::TempRoot root;
  root.write("/in/a.txt", "hello");
  std::string good = root.path("/good.tar.gz");
  ASSERT_EQ(proc::run({"tar", "-czf", good, "-C", root.path("/in"), "a.txt"}).exit_code, 0);
  EXPECT_EQ(tar_gz_open_error(good), "");
  root.write("/plain.txt", std::string(600, 'x'));
  EXPECT_EQ(tar_gz_open_error(root.path("/plain.txt")), "not a gzip file");
  // gzip of data that is no tar header.
  root.write("/text", std::string(600, 'x'));
  ASSERT_EQ(proc::run({"gzip", "-k", root.path("/text")}).exit_code, 0);
  EXPECT_EQ(tar_gz_open_error(root.path("/text.gz")), "bad checksum");
  root.write("/short", "abc");
  ASSERT_EQ(proc::run({"gzip", "-k", root.path("/short")}).exit_code, 0);
  EXPECT_EQ(tar_gz_open_error(root.path("/short.gz")), "truncated header");
  root.write("/zeros", std::string(1024, '\0'));
  ASSERT_EQ(proc::run({"gzip", "-k", root.path("/zeros")}).exit_code, 0);
  EXPECT_EQ(tar_gz_open_error(root.path("/zeros.gz")), "empty file");
  // A gzip stream cut in its middle.
  std::string bytes = root.read("/good.tar.gz");
  root.write("/cut.tar.gz", bytes.substr(0, 12));
  EXPECT_NE(tar_gz_open_error(root.path("/cut.tar.gz")), "");
}

}  // namespace
}  // namespace tarvo::backup
