#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::app {
namespace {

TEST(StartupTest, MigrationModeNeedsTheExactWordAndAnArgument) {
  struct Case {
    std::vector<std::string> argv;
    bool migration;
  } cases[] = {
      {{"tarvocore"}, false},
      {{"tarvocore", "migrate"}, true},
      {{"tarvocore", "--verbose", "migrate"}, true},
      {{"tarvocore", "--migrate"}, false},
      {{"tarvocore", "migrated"}, false},
      {{"migrate"}, false},
      {{"migrate", "x"}, true},
  };
  for (Case& c : cases) {
    std::vector<char*> argv;
    for (std::string& word : c.argv) argv.push_back(word.data());
    EXPECT_EQ(is_migration_mode(static_cast<int>(argv.size()), argv.data()), c.migration)
        << c.argv.back();
  }
}

}  // namespace
}  // namespace tarvo::app
