// The router's rule-set files: one download (fetch, check by the sing-box executable, compare,
// install), the start-up pass that fetches only missing files and the weekly refresh that applies
// the router when a file changed. An HTTPS server on loopback, trusted through a throw-away CA,
// plays the update server and the category mirror.
#include "router/geo_files.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/deadline.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "router/apply.hpp"
#include "router/constants.hpp"
#include "router/sources.hpp"
#include "support/http_server.hpp"
#include "support/singbox_standin.hpp"
#include "support/temp_root.hpp"
#include "support/test_ca.hpp"

namespace tarvo::router {
namespace {

using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

constexpr const char* kServer = "127.0.236.1";
const std::string kGeoip = ROUTING_GEOIP_IR_PATH;

class RoutingGeoFilesTest : public testing::TempRootTest {
 protected:
  RoutingGeoFilesTest()
      : server_([this](const HttpRequest& r) { return serve(r); }, ca_.issue(kServer), kServer) {
    httpclient::set_extra_ca_file(ca_.ca_file());
    RouterSources sources;
    sources.update_server_url = server_.url("");
    sources.geosite_mirror_url_template = server_.url("/rule-set/geosite-{slug}.srs");
    set_router_sources(sources);
    reset_routing_geo_failure_notice();
    log::setup_panel_log(root_.path("/panel.log"));
  }
  ~RoutingGeoFilesTest() override {
    log::reset_for_tests();
    set_routing_apply_body({});
    set_router_sources({});
    httpclient::set_extra_ca_file("");
  }

  HttpReply serve(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    auto found = replies_.find(request.path);
    if (found != replies_.end()) return found->second;
    HttpReply reply;
    reply.status = 404;
    reply.body = "not found";
    return reply;
  }
  void answer(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    HttpReply& reply = replies_[path];
    reply.status = status;
    reply.body = std::move(body);
  }
  // Every one of the 32 files served with a rule set of its own.
  void serve_all(const std::string& version) {
    answer("/geo/geoip-ir.srs", "SRS geoip " + version);
    answer("/geo/geosite-ir.srs", "SRS geosite " + version);
    for (const std::string& slug : routing_geosite_category_slugs()) {
      answer("/rule-set/geosite-" + slug + ".srs", "SRS " + slug + " " + version);
    }
  }
  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    for (const HttpRequest& r : server_.requests()) paths.push_back(r.path);
    return paths;
  }
  // The 32 request paths of a full pass, in order.
  static std::vector<std::string> all_paths() {
    std::vector<std::string> paths = {"/geo/geoip-ir.srs", "/geo/geosite-ir.srs"};
    for (const std::string& slug : routing_geosite_category_slugs()) {
      paths.push_back("/rule-set/geosite-" + slug + ".srs");
    }
    return paths;
  }
  std::string log_text() const { return root_.read("/panel.log"); }
  bool work_files_left(const std::string& dest) const {
    return root_.exists(dest + ".tmp") || root_.exists(dest + ".tmp.checkjson");
  }

  testing::TestCa ca_;
  std::mutex mutex_;
  std::map<std::string, HttpReply> replies_;
  HttpServer server_;
  testing::InstalledSingbox singbox_{root_};
};

TEST_F(RoutingGeoFilesTest, InstallsValidFilesAndReportsOnlyRealChanges) {
  const std::string url = routing_geoip_ir_url();
  {
    std::lock_guard lock(mutex_);
    replies_["/geo/geoip-ir.srs"] = HttpReply::redirect(server_.url("/moved/geoip-ir.srs"));
  }
  answer("/moved/geoip-ir.srs", "SRS one");

  // No file yet (reached through a redirect): installed, 0644; a work file left by an interrupted
  // run goes.
  root_.write(kGeoip + ".tmp", "left by an interrupted run");
  EXPECT_EQ(routing_download_geo_file(url, kGeoip), (GeoDownload{true, true}));
  EXPECT_EQ(root_.read(kGeoip), "SRS one");
  EXPECT_EQ(root_.mode(kGeoip), 0644);
  EXPECT_FALSE(work_files_left(kGeoip));
  // Checked by the executable, on the work file.
  EXPECT_EQ(singbox_.calls(),
            std::vector<std::string>{"rule-set decompile " + root_.path(kGeoip + ".tmp") + " -o " +
                                     root_.path(kGeoip + ".tmp.checkjson")});

  // Present, not forced: nothing asked, nothing touched.
  answer("/geo/geoip-ir.srs", "SRS two");
  EXPECT_EQ(routing_download_geo_file(url, kGeoip), (GeoDownload{true, false}));
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(root_.read(kGeoip), "SRS one");

  // Forced, the same bytes: replaced by an identical file of mode 0644, no change.
  answer("/geo/geoip-ir.srs", "SRS one");
  std::filesystem::permissions(root_.path(kGeoip), std::filesystem::perms::owner_read);
  EXPECT_EQ(routing_download_geo_file(url, kGeoip, 30, true), (GeoDownload{true, false}));
  EXPECT_EQ(root_.mode(kGeoip), 0644);

  // Forced, other bytes (same size): a change.
  answer("/geo/geoip-ir.srs", "SRS two");
  EXPECT_EQ(routing_download_geo_file(url, kGeoip, 30, true), (GeoDownload{true, true}));
  EXPECT_EQ(root_.read(kGeoip), "SRS two");
  EXPECT_FALSE(work_files_left(kGeoip));
  EXPECT_EQ(log_text(), "");
}

TEST_F(RoutingGeoFilesTest, FailuresKeepTheFileThereWas) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* logged;  // "" for no line
  } cases[] = {
      {"error status", 404, "not found", "Routing: failed to download geo file "},
      {"server error", 500, "SRS but failed", "Routing: failed to download geo file "},
      {"empty body", 200, "", ""},
      {"not a rule set", 200, "<html>blocked</html>",
       "Routing: downloaded geo file failed validation, keeping existing: "},
  };
  const std::string url = routing_geoip_ir_url();
  for (const Case& c : cases) {
    for (bool present : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (present ? ", file present" : ", no file"));
      std::filesystem::remove(root_.path(kGeoip));
      if (present) root_.write(kGeoip, "SRS old", 0640);
      root_.write(kGeoip + ".tmp", "stale");
      std::filesystem::resize_file(root_.path("/panel.log"), 0);
      answer("/geo/geoip-ir.srs", c.body, c.status);

      EXPECT_EQ(routing_download_geo_file(url, kGeoip, 30, true), (GeoDownload{present, false}));
      EXPECT_EQ(root_.exists(kGeoip), present);
      if (present) {
        EXPECT_EQ(root_.read(kGeoip), "SRS old");
        EXPECT_EQ(root_.mode(kGeoip), 0640);
      }
      EXPECT_FALSE(work_files_left(kGeoip));
      if (*c.logged) {
        EXPECT_THAT(log_text(), HasSubstr(std::string(c.logged) + url));
      } else {
        EXPECT_EQ(log_text(), "");
      }
    }
  }
}

TEST_F(RoutingGeoFilesTest, AddressesOutsideTheDownloadRuleFailLikeAnUnreachableServer) {
  for (const char* url : {
           "http://203.0.113.7/geo/geoip-ir.srs",    // plain http beyond loopback: never sent
           "ftp://127.0.236.1/geo/geoip-ir.srs",     // not a download scheme
           "https://127.0.236.2:9/geo/geoip-ir.srs"  // nobody listens
       }) {
    SCOPED_TRACE(url);
    std::filesystem::resize_file(root_.path("/panel.log"), 0);
    EXPECT_EQ(routing_download_geo_file(url, kGeoip), (GeoDownload{false, false}));
    EXPECT_FALSE(root_.exists(kGeoip));
    EXPECT_FALSE(work_files_left(kGeoip));
    EXPECT_THAT(log_text(),
                HasSubstr("Routing: failed to download geo file " + std::string(url) + ": "));
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(RoutingGeoFilesTest, ACheckThatDoesNotEndInTimeOrCannotRunIsInvalid) {
  root_.write("/etc/tarvo-singbox/slow.srs", "SRS-SLOW");
  {
    // The 15 s limit, cut short by the thread's deadline.
    deadline::Scope limit(std::chrono::milliseconds(500));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(routing_validate_geo_file("/etc/tarvo-singbox/slow.srs"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  root_.write("/etc/tarvo-singbox/good.srs", "SRS good");
  root_.write("/etc/tarvo-singbox/good.srs.checkjson", "stale");
  EXPECT_TRUE(routing_validate_geo_file("/etc/tarvo-singbox/good.srs"));
  EXPECT_FALSE(root_.exists("/etc/tarvo-singbox/good.srs.checkjson"));

  std::filesystem::remove(root_.path(SINGBOX_BINARY_PATH));
  EXPECT_FALSE(routing_validate_geo_file("/etc/tarvo-singbox/good.srs"));
}

TEST_F(RoutingGeoFilesTest, StartUpPassFetchesOnlyMissingFilesInTableOrder) {
  serve_all("v1");
  routing_ensure_geo_files();
  EXPECT_EQ(requested_paths(), all_paths());
  EXPECT_EQ(root_.read("/etc/tarvo-singbox/geosite/geosite-category-ai-!cn.srs"),
            "SRS category-ai-!cn v1");
  EXPECT_EQ(root_.read(ROUTING_GEOSITE_IR_PATH), "SRS geosite v1");

  // All present: not one request.
  serve_all("v2");
  routing_ensure_geo_files();
  EXPECT_EQ(server_.request_count(), 32u);

  // One deleted by hand: only that one, its slug unescaped in the URL.
  std::filesystem::remove(root_.path(routing_geosite_category_path("category-ai-!cn")));
  routing_ensure_geo_files();
  EXPECT_EQ(server_.requests().back().target, "/rule-set/geosite-category-ai-!cn.srs");
  EXPECT_EQ(server_.request_count(), 33u);
  EXPECT_EQ(root_.read(ROUTING_GEOSITE_IR_PATH), "SRS geosite v1");
}

TEST_F(RoutingGeoFilesTest, WithoutAnUpdateServerOnlyTheCategoriesAreFetched) {
  RouterSources sources = router_sources();
  sources.update_server_url = "";
  set_router_sources(sources);
  serve_all("v1");
  routing_ensure_geo_files();
  std::vector<std::string> categories = all_paths();
  categories.erase(categories.begin(), categories.begin() + 2);
  EXPECT_EQ(requested_paths(), categories);
  EXPECT_FALSE(root_.exists(ROUTING_GEOIP_IR_PATH));
  const std::string log = log_text();
  const std::string line = "geoip-ir.srs and geosite-ir.srs: no update server is set";
  EXPECT_THAT(log, HasSubstr("Routing: failed to download 2 geo files"));
  EXPECT_THAT(log, HasSubstr(line));
  EXPECT_EQ(log.find(line), log.rfind(line));  // once for the two files
}

// The lines of the log that tell of failed downloads.
std::vector<std::string> failure_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("Routing: failed to download") != std::string::npos ||
        line.find("failed validation") != std::string::npos)
      out.push_back(line);
  return out;
}

TEST_F(RoutingGeoFilesTest, AFailingRoundIsToldOnceWithWhatToDoUntilOneSucceeds) {
  // Nothing served: the start-up pass and the weekly refresh fail on all 32 files, and a refused
  // body fails the same way.
  db::Database db{db::Options{}};
  routing_ensure_geo_files();
  answer("/geo/geoip-ir.srs", "<html>blocked</html>");
  EXPECT_FALSE(routing_refresh_geo_files_job(db));
  EXPECT_EQ(server_.request_count(), 64u);
  std::vector<std::string> lines = failure_lines(log_text());
  ASSERT_EQ(lines.size(), 1u) << log_text();
  EXPECT_THAT(lines[0], HasSubstr("Routing: failed to download 32 geo files, first " +
                                  routing_geoip_ir_url() + ": HTTP error 404"));
  EXPECT_THAT(lines[0], HasSubstr("install.json update_server_url"));
  EXPECT_THAT(lines[0], HasSubstr("geosite_mirror_url_template"));
  EXPECT_THAT(lines[0], HasSubstr("/etc/tarvo-singbox/geosite"));

  // A round without a failure; then a new failure is told again, once.
  serve_all("v1");
  routing_ensure_geo_files();
  {
    std::lock_guard lock(mutex_);
    replies_.clear();
  }
  std::filesystem::remove(root_.path(routing_geosite_category_path("steam")));
  routing_ensure_geo_files();
  routing_ensure_geo_files();
  lines = failure_lines(log_text());
  ASSERT_EQ(lines.size(), 2u) << log_text();
  EXPECT_THAT(lines[1], HasSubstr("failed to download 1 geo file, first " +
                                  routing_geosite_category_url("steam") + ": HTTP error 404"));
}

TEST_F(RoutingGeoFilesTest, WithoutSingboxNoFileIsFetched) {
  // Without the executable no rule set can be checked, and the router has nothing to load them.
  std::filesystem::remove(root_.path(SINGBOX_BINARY_PATH));
  serve_all("v1");
  db::Database db{db::Options{}};
  routing_ensure_geo_files();
  EXPECT_FALSE(routing_refresh_geo_files_job(db));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(root_.exists(ROUTING_GEOIP_IR_PATH));
  EXPECT_EQ(log_text(), "");
}

TEST_F(RoutingGeoFilesTest, WeeklyRefreshAppliesOnlyWhenAFileChanged) {
  db::Database db{db::Options{}};
  std::vector<bool> applies;
  std::vector<std::size_t> requests_at_apply;
  set_routing_apply_body([&](db::Database&, bool force) {
    applies.push_back(force);
    requests_at_apply.push_back(server_.request_count());
    return RoutingApplyResult(false, "sing-box check failed");
  });
  serve_all("v1");
  routing_ensure_geo_files();

  // Every file the same: 32 downloads, no apply.
  EXPECT_FALSE(routing_refresh_geo_files_job(db));
  EXPECT_EQ(server_.request_count(), 64u);
  EXPECT_TRUE(applies.empty());

  // Every download failing: no change, no apply, the files kept.
  {
    std::lock_guard lock(mutex_);
    replies_.clear();
  }
  EXPECT_FALSE(routing_refresh_geo_files_job(db));
  EXPECT_TRUE(applies.empty());
  EXPECT_EQ(root_.read(ROUTING_GEOIP_IR_PATH), "SRS geoip v1");

  // One category changed: one forced apply, after all 32 downloads; its failure is logged.
  serve_all("v1");
  answer("/rule-set/geosite-steam.srs", "SRS steam v2");
  EXPECT_TRUE(routing_refresh_geo_files_job(db));
  EXPECT_EQ(applies, std::vector<bool>{true});
  EXPECT_EQ(requests_at_apply, std::vector<std::size_t>{128u});
  EXPECT_EQ(root_.read(routing_geosite_category_path("steam")), "SRS steam v2");
  EXPECT_THAT(log_text(),
              HasSubstr("Routing: geo-file refresh reload failed: sing-box check failed"));

  // An invalid new body is no change.
  answer("/rule-set/geosite-steam.srs", "garbage");
  EXPECT_FALSE(routing_refresh_geo_files_job(db));
  EXPECT_EQ(applies.size(), 1u);
  EXPECT_EQ(root_.read(routing_geosite_category_path("steam")), "SRS steam v2");
}

}  // namespace
}  // namespace tarvo::router
