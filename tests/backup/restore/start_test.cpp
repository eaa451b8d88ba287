// The start of a restore: the one-time token, the running test under RESTORE_LOCK and the
// replace option, with the worker's start recorded; and the gzip test of an upload.
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "backup/restore/extract.hpp"
#include "backup/restore/start.hpp"
#include "backup/work_dir.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "db/write_gate.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup {
namespace {

// The status record and the registry of pending uploads outlive a single test, so the fixture
// resets the record on both sides of each test and empties the registry before it. Tests then
// reach the view through execute() and read what was started from started_.
class RestoreStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_status().update([](pyjson::Json& r) { r = initial_restore_status(); });
    // What earlier tests of this process left has expired.
    timeutil::use_manual_clock(4e9);
    // Expiry compares an upload's stamp with the current clock, so this must run while the manual
    // clock is set. 4e9 lies far past both today's time and the 1700000000 some tests use, which
    // makes every leftover older than the hour allowed.
    expire_pending_restores();
    timeutil::use_system_clock();
  }
  // A successful start leaves "running" true because no worker ever ends it; without this reset
  // the mark would reach whatever test runs next in the process.
  void TearDown() override {
    restore_status().update([](pyjson::Json& r) { r = initial_restore_status(); });
  }
  // Calls the view directly, without a server, and passes a callback that records the start
  // instead of launching a worker. Nothing therefore clears "running" after a success: a test that
  // wants a second start must set it to false itself.
  http::Response execute(const std::string& body, const std::string& type = "application/json") {
    http::Request request;
    request.method = "POST";
    request.headers.add("Content-Type", type);
    request.body.assign(std::string(body));
    return restore_execute_view(request, [this](const PendingRestore& pending, bool replace) {
      started_.push_back({pending.archive_path, replace});
      // The worker finds its record marked already.
      EXPECT_EQ(restore_status().get("running"), true);
    });
  }
  // One entry per start, in order: the archive path and the replace option as the view handed them
  // over.
  std::vector<std::pair<std::string, bool>> started_;
  tarvo::testing::TempRoot root_;
};

// The replies are compared by prefix, so these texts fix the key order and spacing of the JSON
// object but not what may follow it.
const std::string kRunning = "{\"message\":\"A restore is already running.\",\"success\":false}";
const std::string kExpired =
    "{\"message\":\"Restore session expired or invalid. Please upload the file again.\","
    "\"success\":false}";

TEST_F(RestoreStartTest, ATokenStartsOneRestoreOnce) {
  // Text that is not JSON, JSON that is no object, and a token that is absent, empty, unknown or
  // not a string all get the same answer.
  for (const std::string& body :
       {std::string("not json"), std::string("{}"), std::string("{\"token\": \"\"}"),
        std::string("false"), std::string("{\"token\": \"unknown\"}"),
        std::string("{\"token\": 5}")}) {
    http::Response reply = execute(body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body.substr(0, kExpired.size()), kExpired) << body;
  }
  add_pending_restore("tok1", {.archive_path = "/tmp/x/a.tar.gz", .temp_dir = "/tmp/x"});
  http::Response first = execute("{\"token\": \"tok1\"}");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body.substr(0, 16), "{\"success\":true}");
  // The first start still counts as running here, yet the answer is 400 and not the "already
  // running" reply: a spent token is turned down before the running state matters.
  EXPECT_EQ(execute("{\"token\": \"tok1\"}").status, 400);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0], std::make_pair(std::string("/tmp/x/a.tar.gz"), false));
}

TEST_F(RestoreStartTest, AShutGateRefusesTheStartAndKeepsTheToken) {
  add_pending_restore("tok4", {.archive_path = "/tmp/w/d.tar.gz", .temp_dir = "/tmp/w"});
  {
    // The hold lasts until the end of this block; the start after it succeeds because the gate is
    // open again.
    db::WriteHold migration;
    http::Response refused = execute("{\"token\": \"tok4\"}");
    EXPECT_EQ(refused.status, 503);
    const std::string text =
        "{\"message\":\"The restore was refused. The database is being migrated; try again in a "
        "minute.\",\"success\":false}";
    EXPECT_EQ(refused.body.substr(0, text.size()), text);
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(restore_status().get("running"), false);
  }
  EXPECT_EQ(execute("{\"token\": \"tok4\"}").status, 200);
  // The status alone would not prove a start, since a refusal because of a running restore is also
  // 200.
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(RestoreStartTest, ARunningRestoreKeepsTheTokenForLater) {
  add_pending_restore("tok2", {.archive_path = "/tmp/y/b.tar.gz", .temp_dir = "/tmp/y"});
  restore_status().set("running", true);
  http::Response busy = execute("{\"token\": \"tok2\"}");
  EXPECT_EQ(busy.status, 200);
  EXPECT_EQ(busy.body.substr(0, kRunning.size()), kRunning);
  EXPECT_TRUE(started_.empty());
  // Once it ended, the same token starts the restore; a start right after finds it running.
  restore_status().set("running", false);
  EXPECT_EQ(execute("{\"token\": \"tok2\"}").status, 200);
  // tok2 is spent by now, so a fresh token is needed to get as far as the running test.
  add_pending_restore("tok3", {.archive_path = "/tmp/z/c.tar.gz", .temp_dir = "/tmp/z"});
  EXPECT_EQ(execute("{\"token\": \"tok3\"}").body.substr(0, kRunning.size()), kRunning);
  EXPECT_EQ(started_.size(), 1u);
}

TEST_F(RestoreStartTest, TheReplaceOptionIsReadForItsTruth) {
  // Each value is pasted into the body as raw JSON, so "\"yes\"" is a string and "1" a number.
  // Non-empty strings and non-zero numbers count as true; null, 0 and the empty string as false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true}, {"1", true},     {"\"yes\"", true}, {"false", false},
      {"0", false},   {"null", false}, {"\"\"", false}};
  for (const auto& [value, truth] : cases) {
    add_pending_restore("t", {.archive_path = "/tmp/t.tar.gz", .temp_dir = "/tmp"});
    // The previous round's start left the mark set. Without clearing it this start would be
    // refused, and back() would show the previous round's value.
    restore_status().set("running", false);
    execute("{\"token\": \"t\", \"replace_existing\": " + value + "}");
    ASSERT_FALSE(started_.empty());
    EXPECT_EQ(started_.back().second, truth) << value;
  }
  add_pending_restore("t", {.archive_path = "/tmp/t.tar.gz", .temp_dir = "/tmp"});
  restore_status().set("running", false);
  execute("{\"token\": \"t\"}");
  EXPECT_FALSE(started_.back().second);
}

TEST_F(RestoreStartTest, AnUploadNeverExecutedExpiresAfterAnHourWithItsFolder) {
  timeutil::use_manual_clock(1700000000);
  // Makes a real folder with a file in it, since the test checks whether expiry deletes it. The
  // entry is stamped with the manual clock's time at this call.
  auto upload = [this](const std::string& token) {
    const std::string dir = make_backup_run_dir("restore-");
    std::ofstream(dir + "/upload.tar.gz") << "archive";
    add_pending_restore(token, {.archive_path = dir + "/upload.tar.gz", .temp_dir = dir});
    return dir;
  };
  const std::string busy_dir = upload("busy");
  root_.write("/elsewhere/kept", "");
  // This entry expires like the others and is counted, but its folder lies outside the work folder
  // and must survive.
  add_pending_restore("elsewhere", {.archive_path = "", .temp_dir = root_.path("/elsewhere")});
  timeutil::advance(1800);
  const std::string young_dir = upload("young");
  // A start refused while a restore runs puts the upload back with its first stamp.
  restore_status().set("running", true);
  EXPECT_EQ(execute("{\"token\": \"busy\"}").body.substr(0, kRunning.size()), kRunning);
  restore_status().set("running", false);
  // The clock is now 3601 seconds past the start: "busy" and "elsewhere" are just over the hour,
  // "young" is 1801 seconds old. Had the refused start stamped "busy" anew at 1800, it would be as
  // young and stay.
  timeutil::advance(1801);
  EXPECT_EQ(expire_pending_restores(), 2u);
  EXPECT_FALSE(std::filesystem::exists(busy_dir));
  EXPECT_TRUE(root_.exists("/elsewhere/kept"));  // not a folder of the work folder
  for (const char* token : {"busy", "elsewhere"}) {
    EXPECT_EQ(execute(std::string("{\"token\": \"") + token + "\"}").status, 400) << token;
  }
  EXPECT_EQ(execute("{\"token\": \"young\"}").status, 200);
  EXPECT_TRUE(std::filesystem::exists(young_dir));  // the worker's now
  EXPECT_EQ(started_.size(), 1u);
  timeutil::use_system_clock();
}

TEST_F(RestoreStartTest, ANewUploadDropsTheOldestBeyondThreeWithItsFolder) {
  timeutil::use_manual_clock(1700000000);
  std::map<std::string, std::string> dirs;
  auto upload = [&](const std::string& token) {
    dirs[token] = make_backup_run_dir("restore-");
    std::ofstream(dirs[token] + "/upload.tar.gz") << "archive";
    add_pending_restore(token,
                        {.archive_path = dirs[token] + "/upload.tar.gz", .temp_dir = dirs[token]});
  };
  // The second between uploads gives a, b and c the stamps 0, 1 and 2 past the start; the clock
  // then stands at 3 for all later uploads.
  for (const char* token : {"a", "b", "c"}) {
    upload(token);
    timeutil::advance(1);
  }
  // Put back by a refused start, "a" is the newest in the registry but keeps its first stamp.
  restore_status().set("running", true);
  EXPECT_EQ(execute("{\"token\": \"a\"}").body.substr(0, kRunning.size()), kRunning);
  restore_status().set("running", false);
  // Each new upload drops the one of the oldest stamp, of equal stamps the one that came first.
  struct Step {
    std::string token, dropped;
  };
  // With three kept, d pushes out a (0), e pushes out b (1) and f pushes out c (2). Then d, e and
  // f all carry stamp 3, and g pushes out d as the first to come.
  for (const Step& step : {Step{"d", "a"}, Step{"e", "b"}, Step{"f", "c"}, Step{"g", "d"}}) {
    upload(step.token);
    EXPECT_FALSE(std::filesystem::exists(dirs[step.dropped])) << step.token;
  }
  for (const char* gone : {"a", "b", "c", "d"}) {
    EXPECT_EQ(execute(std::string("{\"token\": \"") + gone + "\"}").status, 400) << gone;
  }
  for (const char* kept : {"e", "f", "g"}) {
    EXPECT_TRUE(std::filesystem::exists(dirs[kept])) << kept;
    restore_status().set("running", false);
    EXPECT_EQ(execute(std::string("{\"token\": \"") + kept + "\"}").status, 200) << kept;
  }
  timeutil::use_system_clock();
}

TEST_F(RestoreStartTest, TheGzipTestReadsOneByte) {
  root_.write("/plain.txt", "hello, not compressed");
  EXPECT_EQ(gzip_read_error(root_.path("/plain.txt")), "Not a gzipped file");
  root_.write("/data.txt", "payload");
  // The -k option keeps data.txt and writes data.txt.gz beside it. The test needs the gzip
  // program, and stops here if it fails.
  ASSERT_TRUE(proc::run({"gzip", "-k", root_.path("/data.txt")}).ok());
  EXPECT_EQ(gzip_read_error(root_.path("/data.txt.gz")), "");
  // The gzip magic with an unknown compression method.
  root_.write("/broken.gz", std::string("\x1f\x8b\x07\x00", 4) + std::string(30, '\0'));
  // The explicit length 4 above keeps the NUL byte in the header. Method 7 is not deflate, which
  // is 8. For this file and the missing one only the presence of an error is checked, not its
  // wording.
  EXPECT_NE(gzip_read_error(root_.path("/broken.gz")), "");
  EXPECT_NE(gzip_read_error(root_.path("/missing.gz")), "");
}

// The restore unpacks the archive again: a folder whose disk lost that room since the check is
// told 507 with the room it takes, before anything starts, and the token stays.
TEST_F(RestoreStartTest, AFolderWithoutRoomToUnpackIsToldBeforeTheStart) {
  std::filesystem::create_directories(root_.path("/work"));
  // 2^60 bytes is far more than an ordinary disk has free, so the refusal does not depend on the
  // machine. The archive itself is never written; the size comes from the entry alone.
  const std::uint64_t content = std::uint64_t{1} << 60;
  add_pending_restore("tok9", {.archive_path = root_.path("/work/a.tar.gz"),
                               .temp_dir = root_.path("/work"),
                               .unpacked_bytes = content});
  http::Response refused = execute("{\"token\": \"tok9\"}");
  EXPECT_EQ(refused.status, 507);
  const pyjson::Json body = pyjson::loads(refused.body);
  // The defaults are chosen to fail the checks, so a key absent from the reply is noticed.
  EXPECT_EQ(body.value("success", true), false);
  // The room asked for is the unpacked size plus a margin of 100 * MIB.
  EXPECT_EQ(body.value("needed_bytes", std::uint64_t{0}), content + 100 * MIB);
  EXPECT_EQ(body.value("message", "").rfind("The disk is full: the upload needs at least ", 0), 0u);
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(restore_status().get("running"), false);
  // Taking the entry proves that the refusal kept it, and also removes it from the registry.
  EXPECT_TRUE(take_pending_restore("tok9").has_value());
}

}  // namespace
}  // namespace tarvo::backup
