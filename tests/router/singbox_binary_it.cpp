// The sing-box executable's building blocks against a loopback HTTPS update server: the digest
// of an installed file, the verified download with its retries and waits, the candidate test
// with stand-in executables, and the read-only comparison with the manifest.
#include "router/singbox_binary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/deadline.hpp"
#include "base/pytext.hpp"
#include "singbox_update_fixture.hpp"

namespace tarvo::router {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing_support;
using pytext::upper;

constexpr const char* kTmp = "/usr/local/bin/tarvo-singbox.tmp1";

class SingboxBinaryTest : public testing_support::UpdateServerTest {};

TEST_F(SingboxBinaryTest, DigestReadsTheWholeFileInBlocksAndNothingForWhatCannotBeRead) {
  // Larger than two blocks, not a multiple of one.
  std::string bytes(2 * SINGBOX_DIGEST_BLOCK + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  root_.write(kBinary, bytes);
  EXPECT_EQ(singbox_binary_sha256(kBinary), digest(bytes));
  root_.write("/usr/local/bin/empty", "");
  EXPECT_EQ(singbox_binary_sha256("/usr/local/bin/empty"), digest(""));
  EXPECT_EQ(singbox_binary_sha256("/usr/local/bin/missing"), std::nullopt);
  EXPECT_EQ(singbox_binary_sha256("/usr/local/bin"), std::nullopt);  // a folder
}

TEST_F(SingboxBinaryTest, DownloadWritesOnlyABodyWhoseDigestMatches) {
  const std::string body =
      "\x7f"
      "ELF new sing-box";
  serve_body("/files/sing-box", body);
  serve_body("/files/empty", "");
  struct Case {
    const char* name;
    std::string url;
    std::string sha256;
    bool written;
    std::vector<double> waits;
    std::string last_error;  // of the final warning; "" when it succeeds
  };
  const std::string good = server_.url("/files/sing-box");
  const Case cases[] = {
      {"upper-case digest", good, upper(digest(body)), true, {}, ""},
      // Never trimmed; a mismatch waits after every attempt, the last one included.
      {"digest with a trailing blank",
       good,
       digest(body) + " ",
       false,
       {2, 4, 8, 16},
       "checksum mismatch"},
      {"another file's digest", good, digest("other"), false, {2, 4, 8, 16}, "checksum mismatch"},
      {"empty body", server_.url("/files/empty"), digest(""), false, {2, 4, 8}, "empty response"},
      {"404", server_.url("/files/gone"), digest(body), false, {2, 4, 8}, "HTTP 404"},
      {"plain http to an outside address",
       "http://192.0.2.7/sing-box",
       digest(body),
       false,
       {2, 4, 8},
       "outside download refused: plain http is allowed to a loopback address only"},
      {"no digest", good, "", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.request_count();
    const std::size_t waits_before = waits().size();
    EXPECT_EQ(singbox_download_verified(c.url, c.sha256, kTmp), c.written);
    EXPECT_EQ(root_.exists(kTmp), c.written);
    if (c.written) {
      EXPECT_EQ(root_.read(kTmp), body);
    }
    const std::vector<double> all = waits();
    std::vector<double> waited(all.begin() + static_cast<std::ptrdiff_t>(waits_before), all.end());
    EXPECT_EQ(waited, c.waits);
    if (!c.last_error.empty()) {
      EXPECT_THAT(panel_log(), HasSubstr("sing-box binary update: download failed " + c.url +
                                         " after 4 attempts: " + c.last_error));
    }
    if (c.sha256.empty()) {
      EXPECT_EQ(server_.request_count(), before);
    }
    std::filesystem::remove(root_.path(kTmp));
  }
  EXPECT_THAT(panel_log(), HasSubstr("sing-box binary update: checksum mismatch for " + good +
                                     " (attempt 4/4)"));
}

TEST_F(SingboxBinaryTest, DownloadRetriesAfterAnEmptyBodyAndKeepsTheNextGoodOne) {
  const std::string body = "sing-box 1.12";
  serve_body("/files/sing-box", "");
  on_pause_ = [&](double) { serve_body("/files/sing-box", body); };
  EXPECT_TRUE(singbox_download_verified(server_.url("/files/sing-box"), digest(body), kTmp, 5, 2));
  EXPECT_EQ(root_.read(kTmp), body);
  EXPECT_EQ(waits(), (std::vector<double>{2}));
  EXPECT_EQ(requests_for("/files/sing-box"), 2u);
}

class CandidateTest : public SingboxBinaryTest {
 protected:
  // Writes a candidate (mode 0600, as a download leaves it) and tests it.
  bool passes(const SingboxStandin& standin, bool expect_v2ray_api) {
    root_.write(kTmp, standin.script(), 0600);
    return singbox_binary_validate_candidate(kTmp, expect_v2ray_api);
  }
  std::string calls() const { return root_.read("/tmp/calls.log"); }
  SingboxStandin standin() const {
    SingboxStandin s;
    s.calls_log = root_.path("/tmp/calls.log");
    return s;
  }
};

TEST_F(CandidateTest, PassesOnlyWithItsVersionTagsAndTheLiveConfigurationAccepted) {
  SingboxStandin good = standin();
  EXPECT_TRUE(passes(good, true));
  EXPECT_EQ(root_.mode(kTmp), 0755);
  EXPECT_EQ(calls(), "version\ncheck -c " + root_.path("/etc/tarvo-singbox/config.json") + "\n");

  SingboxStandin untagged = standin();
  untagged.tags = "with_gvisor,with_quic";
  std::filesystem::remove(root_.path("/tmp/calls.log"));
  EXPECT_FALSE(passes(untagged, true));
  EXPECT_EQ(calls(), "version\n");  // the configuration check is not reached
  // Without the statistics API asked for, the tags are not looked at.
  EXPECT_TRUE(passes(untagged, false));

  SingboxStandin broken = standin();
  broken.version_exit = 1;
  EXPECT_FALSE(passes(broken, false));
  SingboxStandin refusing = standin();
  refusing.check_exit = 1;
  refusing.check_err = "FATAL unknown field v2ray_api";
  EXPECT_FALSE(passes(refusing, true));

  // Bytes that cannot be started.
  root_.write(kTmp, std::string("\x01\x02") + " not a program", 0600);
  EXPECT_FALSE(singbox_binary_validate_candidate(kTmp, false));
  EXPECT_FALSE(singbox_binary_validate_candidate("/usr/local/bin/missing", false));
}

TEST_F(CandidateTest, ACheckThatOutrunsItsTimeLimitFails) {
  SingboxStandin slow = standin();
  slow.check_sleep = 20;
  // The thread's deadline stands in for the 15 s limit of the check.
  const auto started = std::chrono::steady_clock::now();
  {
    deadline::Scope limit(std::chrono::milliseconds(1500));
    EXPECT_FALSE(passes(slow, true));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_THAT(calls(), HasSubstr("check -c"));
}

class SyncStatusTest : public SingboxBinaryTest {
 protected:
  void SetUp() override {
    SingboxBinaryTest::SetUp();
    root_.write(kBinary, "installed sing-box", 0755);
    root_.write(kStats, "installed stats client", 0755);
  }
  pyjson::Json manifest(const pyjson::Json& binary, const pyjson::Json& stats) const {
    return {{"binary", binary}, {"stats_client", stats}, {"version", "1.11.4"}};
  }
  pyjson::Json at(const std::string& sha256) const { return entry("/files/any", sha256); }
  const std::string binary_digest = digest("installed sing-box");
  const std::string stats_digest = digest("installed stats client");
};

TEST_F(SyncStatusTest, ComparesEachInstalledFileWithItsEntry) {
  struct Case {
    const char* name;
    pyjson::Json manifest;
    bool binary, stats;
  };
  const Case cases[] = {
      {"both in step, upper case", manifest(at(upper(binary_digest)), at(stats_digest)), true,
       true},
      {"stats digest with a line end", manifest(at(binary_digest), at(stats_digest + "\n")), true,
       false},
      {"only the client out of step", manifest(at(binary_digest), at(digest("new client"))), true,
       false},
      {"entries without digests",
       manifest({{"url", "https://x/y"}}, {{"url", "https://x/z"}, {"sha256", ""}}), false, false},
      {"entries missing, null or false",
       {{"binary", nullptr}, {"stats_client", false}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_manifest(c.manifest);
    SingboxSyncStatus status = singbox_binary_sync_status();
    EXPECT_TRUE(status.manifest_reachable);
    EXPECT_EQ(status.binary_synced, c.binary);
    EXPECT_EQ(status.stats_synced, c.stats);
    EXPECT_EQ(status.fully_synced, c.binary && c.stats);
  }
  // An executable that is not installed is never in step; nothing is downloaded either way.
  std::filesystem::remove(root_.path(kBinary));
  serve_manifest(manifest(at(binary_digest), at(stats_digest)));
  SingboxSyncStatus missing = singbox_binary_sync_status();
  EXPECT_FALSE(missing.binary_synced);
  EXPECT_FALSE(missing.fully_synced);
  EXPECT_EQ(requests_for("/files/any"), 0u);
}

TEST_F(SyncStatusTest, AManifestNotObtainedIsReportedAndOneOfTheWrongShapeThrows) {
  SingboxSyncStatus unreachable = singbox_binary_sync_status();  // nothing served: 404
  EXPECT_FALSE(unreachable.manifest_reachable);
  EXPECT_EQ(unreachable.error, "HTTP 404");
  EXPECT_FALSE(unreachable.fully_synced);
  serve(kManifestPath, HttpReply{200, {}, "{not json"});
  EXPECT_THAT(singbox_binary_sync_status().error, HasSubstr("the update manifest is not JSON"));
  set_router_sources({});
  EXPECT_EQ(singbox_binary_sync_status().error,
            "no update server is set (install.json update_server_url)");
  RouterSources outside;
  outside.update_server_url = "http://192.0.2.7";
  set_router_sources(outside);
  EXPECT_THAT(singbox_binary_sync_status().error, HasSubstr("outside download refused"));
  EXPECT_EQ(singbox_update_server_host(), "192.0.2.7");

  RouterSources ours;
  ours.update_server_url = server_.url("");
  set_router_sources(ours);
  for (const char* text : {R"(["binary"])", "null", R"({"binary": "sing-box"})",
                           R"({"binary": {}, "stats_client": [1]})"}) {
    SCOPED_TRACE(text);
    serve(kManifestPath, HttpReply::json(text));
    EXPECT_THROW(singbox_binary_sync_status(), MalformedManifest);
  }
  EXPECT_THAT(panel_log(), Not(HasSubstr("download")));
}

}  // namespace
}  // namespace tarvo::router
