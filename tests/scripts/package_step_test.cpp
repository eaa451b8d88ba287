// The package step of the panel's install (packages.sh's ensure_packages) and of each service
// installer (its own install_packages, since an installer is fetched on its own), with
// dpkg-query and apt-get stood in: nothing asked of apt when the packages are there; else one
// update, a failed one told in one line, and the missing packages installed; and in one run of
// the install, whose steps share a stamp, the lists are updated once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/proc.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kScripts = std::string(TARVO_SOURCE_DIR) + "/scripts/";

constexpr const char* kUnresolved =
    "Err:1 http://deb.debian.org/debian bookworm InRelease\n"
    "  Temporary failure resolving 'deb.debian.org'\n"
    "W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure "
    "resolving 'deb.debian.org'\n"
    "W: Some index files failed to download. They have been ignored, or old ones used instead.\n";

// A script's step as a shell line that defines it: packages.sh sourced, or the installer's
// install_packages function taken out of it.
struct Step {
  std::string name, define, call;
};

const std::vector<Step>& steps() {
  static const std::vector<Step> all = [] {
    std::vector<Step> out = {{"packages.sh", ". '" + kScripts + "packages.sh'", "ensure_packages"}};
    for (const char* installer :
         {"openvpn.sh", "install_wireguard.sh", "install_cisco.sh", "install_l2tp.sh"}) {
      out.push_back(
          {installer,
           "eval \"$(sed -n '/^install_packages() {/,/^}/p' '" + kScripts + installer + "')\"",
           "install_packages"});
    }
    return out;
  }();
  return all;
}

class PackageStepTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    standins_.reply("dpkg-query", {1, "", "dpkg-query: no packages found matching x\n"});
    for (const char* name : {"iptables", "openssl"}) {
      standins_.reply_to("dpkg-query", {"-W", "-f=${Status}", name}, {0, "install ok installed"});
    }
  }
  // `lines` run by bash -euo pipefail, after the step is defined.
  proc::Result run(const Step& step, const std::string& lines, std::string stamp = "") {
    proc::Options options{.timeout = 60};
    if (!stamp.empty()) options.env = {{"TARVO_PACKAGE_LISTS_STAMP", stamp}};
    return proc::run({"bash", "-euo", "pipefail", "-c", step.define + "\n" + lines, step.name},
                     options);
  }
  std::vector<std::string> apt() {
    std::vector<std::string> out;
    for (const Call& call : standins_.calls("apt-get")) out.push_back(call.argv.at(1));
    return out;
  }

  Standins standins_{{"dpkg-query", "apt-get"}};
};

TEST_F(PackageStepTest, InstalledPackagesAskNothingOfApt) {
  for (const Step& step : steps()) {
    SCOPED_TRACE(step.name);
    standins_.clear_calls();
    proc::Result r = run(step, step.call + " iptables openssl");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(apt(), std::vector<std::string>{});
  }
}

TEST_F(PackageStepTest, AMissingPackageComesAfterOneUpdateWhoseFailureIsToldInOneLine) {
  struct Case {
    const char* name;
    Reply update;
    const char* told;  // the reason after "the package lists could not be updated: "
  } cases[] = {
      {"updated", {0, "Reading package lists...\n"}, nullptr},
      {"the host not resolved", {0, kUnresolved}, "Temporary failure resolving 'deb.debian.org'"},
      {"an error of apt",
       {100, "", "E: Could not get lock /var/lib/apt/lists/lock\n"},
       "Could not get lock /var/lib/apt/lists/lock"},
      {"a status alone", {1}, "apt-get update ended with status 1"},
  };
  for (const Step& step : steps()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(step.name + ", " + c.name);
      standins_.clear_calls();
      standins_.reply_to("apt-get", {"update"}, c.update);
      proc::Result r = run(step, step.call + " iptables wireguard-tools openssl");
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(apt(), (std::vector<std::string>{"update", "install"}));
      const auto installs = standins_.calls("apt-get");
      ASSERT_EQ(installs.size(), 2u);
      EXPECT_EQ(installs[1].argv.back(), "wireguard-tools");
      EXPECT_THAT(installs[1].argv, Not(::testing::Contains("iptables")));
      if (c.told) {
        EXPECT_THAT(r.err, HasSubstr(step.name +
                                     ": the package lists could not be updated: " + c.told + "\n"));
      } else {
        EXPECT_THAT(r.err, Not(HasSubstr("could not be updated")));
      }
      // The reason stands on one line, apt's own output kept out.
      EXPECT_THAT(r.err, Not(HasSubstr("Err:1")));
    }
  }
}

TEST_F(PackageStepTest, OneRunOfTheInstallUpdatesTheListsOnce) {
  const std::string stamp = root_.dir() + "/package-lists-updated";
  for (const Step& step : steps()) {
    SCOPED_TRACE(step.name);
    proc::Result r = run(step, step.call + " wireguard-tools\n" + step.call + " ocserv", stamp);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  std::vector<std::string> expected = {"update"};
  expected.resize(1 + 2 * steps().size(), "install");
  EXPECT_EQ(apt(), expected);
}

}  // namespace
}  // namespace tarvo::testing
