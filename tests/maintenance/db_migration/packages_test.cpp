// The migration's package step with dpkg-query and apt-get stood in: nothing is asked of apt when
// the packages are there; otherwise the lists are updated once, a failed update told in one line,
// and only the missing packages installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maintenance/db_migration/env.hpp"
#include "support/standins.hpp"

namespace tarvo::maintenance {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUnresolved =
    "Err:1 http://deb.debian.org/debian bookworm InRelease\n"
    "  Temporary failure resolving 'deb.debian.org'\n"
    "Reading package lists...\n"
    "W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure "
    "resolving 'deb.debian.org'\n"
    "W: Some index files failed to download. They have been ignored, or old ones used instead.\n";

class MigrationPackagesTest : public ::testing::Test {
 protected:
  // The packages dpkg-query says are installed; any other it does not know.
  void installed(const std::vector<std::string>& names) {
    standins_.reply("dpkg-query", {1, "", "dpkg-query: no packages found matching x\n"});
    for (const std::string& name : names) {
      standins_.reply_to("dpkg-query", {"-W", "-f=${Status}", name}, {0, "install ok installed"});
    }
  }
  // The log lines of one run of the step.
  std::string run_step() {
    ::testing::internal::CaptureStdout();
    mig_install_dependencies();
    return ::testing::internal::GetCapturedStdout();
  }
  std::vector<std::string> apt_calls() {
    std::vector<std::string> out;
    for (const auto& call : standins_.calls("apt-get")) out.push_back(call.line());
    return out;
  }

  testing::Standins standins_{{"dpkg-query", "apt-get"}};
};

TEST_F(MigrationPackagesTest, PackagesThatAreThereAskNothingOfApt) {
  installed({"postgresql", "postgresql-contrib", "libpq-dev"});
  const std::string log = run_step();
  EXPECT_EQ(apt_calls(), std::vector<std::string>{});
  EXPECT_THAT(log, HasSubstr("[MIGRATION] Dependencies installed.\n"));
}

TEST_F(MigrationPackagesTest, AMissingPackageIsInstalledAfterOneUpdateWhoseFailureIsToldInOneLine) {
  struct Case {
    const char* name;
    testing::Reply update;
    const char* told;  // the log's line, none when the lists were updated
  } cases[] = {
      {"updated", {0, "Reading package lists...\n"}, nullptr},
      {"the host not resolved",
       {0, "", kUnresolved},
       "Temporary failure resolving 'deb.debian.org'"},
      {"an error of apt",
       {100, "", "E: Could not get lock /var/lib/apt/lists/lock\n"},
       "Could not get lock /var/lib/apt/lists/lock"},
      {"a status alone", {1}, "apt-get update ended with status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_.clear_calls();
    installed({"postgresql", "libpq-dev"});
    standins_.reply_to("apt-get", {"update"}, c.update);
    const std::string log = run_step();
    EXPECT_EQ(apt_calls(), (std::vector<std::string>{"apt-get update",
                                                     "apt-get install -yq postgresql-contrib"}));
    if (c.told) {
      EXPECT_THAT(log, HasSubstr(std::string("[MIGRATION] The package lists could not be "
                                             "updated: ") +
                                 c.told + "\n"));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("could not be updated")));
    }
  }
}

}  // namespace
}  // namespace tarvo::maintenance
