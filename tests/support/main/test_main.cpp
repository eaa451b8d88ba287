// The main of every test program. Its cases run in groups, each group one process (see
// cmake/tarvo_test_groups.cmake): a group whose every case was skipped, with none failed, ends
// with kAllSkipped, which ctest reports as skipped; a group with some of its cases skipped and the
// rest passed passes, its output naming the skipped ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

constexpr int kAllSkipped = 77;

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (status == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) {
    return kAllSkipped;
  }
  return status;
}
