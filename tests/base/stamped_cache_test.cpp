#include "base/stamped_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "base/timeutil.hpp"
#include "support/temp_root.hpp"

namespace tarvo::files {
namespace {

class StampedCacheTest : public testing::TempRootTest {
 protected:
  // Reads the file and counts the reads; a missing file reads as "-".
  std::string read_counted(const std::string& real) {
    ++reads_;
    return read_real(real).value_or("-");
  }
  int reads_ = 0;
};

// A file read once while it stays as it is; a rewrite is seen, even one of the same size that
// puts the old modification time back, and so is its removal; another path has its own value.
TEST_F(StampedCacheTest, SeesEveryChangeOfItsFileAndKeepsPathsApart) {
  StampedCache<std::string> cache;
  const std::string a = root_.path("/etc/a"), b = root_.path("/etc/b");
  root_.write("/etc/a", "one");
  auto get = [&](const std::string& real) {
    return cache.get(real, [&] { return read_counted(real); });
  };
  EXPECT_EQ(get(a), "one");
  EXPECT_EQ(get(a), "one");
  EXPECT_EQ(reads_, 1);

  // Written in place, same size, the modification time set back as it was.
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  {
    int fd = ::open(a.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "two", 3), 3);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  EXPECT_EQ(get(a), "two");
  EXPECT_EQ(reads_, 2);

  EXPECT_EQ(get(b), "-");
  root_.write("/etc/b", "bee");
  EXPECT_EQ(get(b), "bee");
  EXPECT_EQ(get(a), "two");
  EXPECT_EQ(reads_, 4);

  std::filesystem::remove(a);
  EXPECT_EQ(get(a), "-");
  EXPECT_EQ(get(a), "-");  // no file is a version of its own
  EXPECT_EQ(reads_, 5);
  root_.write("/etc/a", "three");
  EXPECT_EQ(get(a), "three");
}

// Without keeping the missing file, a path with no file is read each time; a failed read keeps
// nothing; with a look interval the file is not looked at again before it has passed.
TEST_F(StampedCacheTest, MissingFilesFailuresAndTheLookInterval) {
  const std::string a = root_.path("/etc/a");
  StampedCache<std::string> each({.keep_without_file = false});
  auto read = [&] { return read_counted(a); };
  EXPECT_EQ(each.get(a, read), "-");
  EXPECT_EQ(each.get(a, read), "-");
  EXPECT_EQ(reads_, 2);
  root_.write("/etc/a", "one");
  EXPECT_THROW(each.get(a, []() -> std::string { throw std::runtime_error("bad"); }),
               std::runtime_error);
  EXPECT_EQ(each.get(a, read), "one");
  EXPECT_EQ(each.get(a, read), "one");
  EXPECT_EQ(reads_, 3);

  timeutil::use_manual_clock(1700000000);
  StampedCache<std::string> slow({.look_every = 1.0});
  EXPECT_EQ(slow.get(a, read), "one");
  root_.write("/etc/a", "two, longer");
  timeutil::advance(0.5);
  EXPECT_EQ(slow.get(a, read), "one");
  timeutil::advance(0.6);
  EXPECT_EQ(slow.get(a, read), "two, longer");
  timeutil::use_system_clock();
}

}  // namespace
}  // namespace tarvo::files
