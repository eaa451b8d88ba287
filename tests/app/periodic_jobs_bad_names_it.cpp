// Every periodic job of the panel, once, over a SQLite database whose user table holds names of
// bytes that UTF-8 never holds (put there by hand, by a restore or by a node's answer), beside
// users of sound names, with a node agent on loopback: the process goes on, every line the jobs
// log is one line with the bad bytes escaped, and the sound users are still handled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/job_table.hpp"
#include "base/pytext.hpp"
#include "core/safe_names.hpp"
#include "core/schema_upkeep.hpp"
#include "support/panel_program.hpp"
#include "users/disable_retry.hpp"
#include "users/enable_fixture.hpp"
#include "users/reenable_jobs.hpp"
#include "users/sub_admins/limits.hpp"
#include "users/sub_admins/quota.hpp"

namespace tarvo::app {
namespace {

using tarvo::testing::eventually;

class PeriodicJobsBadNamesTest : public users::testing::UserEnableTest {
 protected:
  void SetUp() override {
    UserEnableTest::SetUp();
    // The outside addresses of the installation settings point at loopback.
    ::setenv("TARVO_INSTALL_FILE",
             tarvo::testing::loopback_install_file(root(), TARVOCORE_PROGRAM).c_str(), 1);
    core::create_all_tables(database());
    block_in(247, 10, 40);
  }
  void TearDown() override {
    ::unsetenv("TARVO_INSTALL_FILE");
    UserEnableTest::TearDown();
  }
  bool enabled(const std::string& name) {
    core::User row = reload(name);
    return !row.disable_reason && !row.disabled_until;
  }
  // Waits for the passes the jobs hand to threads of their own.
  void settle_passes() {
    EXPECT_TRUE(eventually(
        [] {
          return !users::reenable_pass_running() && !users::sub_admin_limits_pass_running() &&
                 users::retry_runs_in_flight() == 0 && users::sub_admin_quota_runs_in_flight() == 0;
        },
        std::chrono::seconds(60)));
    settle();
  }
};

TEST_P(PeriodicJobsBadNamesTest, EveryJobRunsOnceAndGoesOnPastTheNames) {
  const std::vector<std::string> bad = {"ev9\xff\xfe\xc0\xaf", "\x9b"};
  node(0);
  // The bad names come first, so every job meets them before the sound ones.
  for (const std::string& name : bad) {
    disabled_user(name, "EXPIRED", -60, "", [](core::User& u) {
      u.expiry_date = timeutil::add_seconds(timeutil::now_local(), -86400);
    });
  }
  disabled_user("alice", "EXPIRED", -60);  // her ban has ended
  user("carol", "", [](core::User& u) {    // her time has run out
    u.expiry_date = timeutil::add_seconds(timeutil::now_local(), -86400);
  });

  // A job that fails as the report's did, ahead of the table's own.
  std::vector<PeriodicJob> jobs = {
      {"first_job",
       [] { throw std::runtime_error("regular expression failed on ev9\xff\xfe\n!"); },
       {60, 0}}};
  for (PeriodicJob& job : periodic_jobs(database(), client_)) jobs.push_back(std::move(job));
  ::testing::internal::CaptureStdout();
  run_each_job_once(jobs);
  settle_passes();
  const std::string out = ::testing::internal::GetCapturedStdout();

  // The sound users were handled past the bad ones.
  EXPECT_TRUE(enabled("alice"));
  EXPECT_EQ(reload("carol").disable_reason, "EXPIRED");
  // No node command carries a name that is not safe.
  for (const pyjson::Json& batch : batches(0)) {
    for (const pyjson::Json& command : batch) {
      if (!command.contains("username")) continue;
      EXPECT_TRUE(core::is_safe_username(command.at("username").get<std::string>()))
          << pyjson::dumps(command);
    }
  }
  EXPECT_FALSE(commands(0, "kill").empty());

  // Every record is one line of UTF-8, in the panel log and on standard output, with each bad
  // byte written as its escape; the failure names its job on its own line.
  const std::string log = panel_log();
  for (const std::string* text : {&log, &out}) {
    EXPECT_TRUE(pytext::is_utf8(*text)) << *text;
    EXPECT_NE(text->find("ev9\\xff\\xfe\\xc0\\xaf"), std::string::npos) << *text;
  }
  EXPECT_NE(log.find("Job \"first_job\" raised an exception [std::runtime_error: regular "
                     "expression failed on ev9\\xff\\xfe\\n!]\n"),
            std::string::npos)
      << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // An exception's text stays on its record's line: no undated line of its own.
    EXPECT_NE(line.rfind("std::", 0), 0u) << line;
    EXPECT_NE(line.rfind("tarvo::", 0), 0u) << line;
    // No job of the table failed over the names: the one failure is the test's own job's.
    if (line.find("raised an exception") != std::string::npos ||
        line.find(" failed [") != std::string::npos) {
      EXPECT_EQ(line.rfind("Job \"first_job\"", 0), 0u) << line;
    }
    EXPECT_EQ(line.find("regular expression failed:"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, PeriodicJobsBadNamesTest, ::testing::Values(db::Engine::sqlite),
                         tarvo::testing::engine_name);

}  // namespace
}  // namespace tarvo::app
