#include "http/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "http/error.hpp"
#include "support/temp_root.hpp"

namespace tarvo::http {
namespace {

TEST(SafeJoin, NeverLeavesTheFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> joined;
  };
  const std::vector<Case> cases = {
      {"app.css", "/srv/static/app.css"},
      {"js/app.js", "/srv/static/js/app.js"},
      {"a/../b.txt", "/srv/static/b.txt"},
      {"./a//b", "/srv/static/a/b"},
      {"..", std::nullopt},
      {"../secret", std::nullopt},
      {"a/../../secret", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_join("/srv/static", c.name), c.joined);
  }
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(guess_content_type("x/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(guess_content_type("logo.png"), "image/png");
  EXPECT_EQ(guess_content_type("backup"), "application/octet-stream");
  EXPECT_EQ(guess_content_type(".bashrc"), "application/octet-stream");
}

class SendFileTest : public tarvo::testing::TempRootTest {
 protected:
  Response get(std::string range, std::optional<std::string> if_range = std::nullopt) {
    Request request;
    if (!range.empty()) request.headers.add("Range", std::move(range));
    if (if_range) request.headers.add("If-Range", std::move(*if_range));
    return send_file(request, root_.path("/root/f.txt"));
  }
};

TEST_F(SendFileTest, RangesAsTheFrameworkReadsThem) {
  root_.write("/root/f.txt", "0123456789");
  struct Case {
    std::string range;
    int status;
    std::uint64_t offset;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"", 200, 0, 10},
      {"bytes=2-4", 206, 2, 3},
      {"bytes=7-", 206, 7, 3},
      {"bytes=-3", 206, 7, 3},
      {"bytes=-30", 206, 0, 10},
      {"bytes=5-100", 206, 5, 5},
      {"bytes=10-", 416, 0, 0},
      {"items=1-2", 200, 0, 10},
      {"bytes=4-2", 200, 0, 10},
      {"bytes=a-5", 200, 0, 10},
      // Several ranges: the whole file.
      {"bytes=0-1,5-6", 200, 0, 10},
      {"bytes=0-1, 3-4", 200, 0, 10},
      // A last position past 2^63, or past 2^64, is the end of the file.
      {"bytes=0-18446744073709551615", 206, 0, 10},
      {"bytes=3-9223372036854775808", 206, 3, 7},
      {"bytes=3-123456789012345678901234567890", 206, 3, 7},
      {"bytes=-18446744073709551616", 206, 0, 10},
      {"bytes=18446744073709551615-", 416, 0, 0},
      {"bytes=123456789012345678901234567890-", 416, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Response r = get(c.range);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(r.headers.value("Content-Range"), "bytes */10");
      continue;
    }
    EXPECT_TRUE(r.file);
    if (!r.file) continue;
    EXPECT_EQ(r.file->offset, c.offset);
    EXPECT_EQ(r.file->length, c.length);
  }
  EXPECT_EQ(get("").headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THROW(send_from_directory(Request{}, root_.path("/root"), "../etc"), HttpError);
  EXPECT_THROW(send_from_directory(Request{}, root_.path("/root"), "missing"), HttpError);
  EXPECT_EQ(send_from_directory(Request{}, root_.path("/"), "root/f.txt").status, 200);
}

// A range under If-Range: read only when the validator is the file's strong ETag, or its
// Last-Modified date once the file has been unchanged for a second; anything else gets the
// whole file, so that a resumed download never splices two versions.
TEST_F(SendFileTest, IfRangeGivesTheRangeOnlyForTheSameVersion) {
  root_.write("/root/f.txt", "0123456789");
  const std::string path = root_.path("/root/f.txt");
  const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(path, an_hour_ago);
  const Response plain = get("");
  const std::string etag = plain.headers.value("ETag");
  const std::string modified = plain.headers.value("Last-Modified");
  ASSERT_TRUE(etag.starts_with('"')) << etag;
  const std::time_t then = std::time(nullptr) - 7200;
  struct Case {
    std::string if_range;
    int status;
  };
  const std::vector<Case> cases = {
      {etag, 206},
      {"W/" + etag, 200},
      {"\"0-0\"", 200},
      {etag.substr(0, etag.size() - 1) + "-gz\"", 200},
      {modified, 206},
      {http_date(static_cast<double>(then)), 200},
      {"not a validator", 200},
      {"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_range);
    Response r = get("bytes=2-4", c.if_range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.file);
    if (!r.file) continue;
    EXPECT_EQ(r.file->offset, c.status == 206 ? 2u : 0u);
    EXPECT_EQ(r.file->length, c.status == 206 ? 3u : 10u);
    EXPECT_EQ(r.headers.contains("Content-Range"), c.status == 206);
  }
  // A date is a weak validator while the file changed within the last second: the whole file.
  root_.write("/root/f.txt", "9876543210");
  const Response fresh = get("");
  EXPECT_EQ(get("bytes=2-4", fresh.headers.value("Last-Modified")).status, 200);
  EXPECT_EQ(get("bytes=2-4", fresh.headers.value("ETag")).status, 206);
  EXPECT_EQ(get("bytes=2-4", etag).status, 200);
}

TEST_F(SendFileTest, StaticFilesResolveInsideTheFolder) {
  namespace fs = std::filesystem;
  root_.write("/srv/static/css/app.css", "body{}");
  root_.write("/root/settings.json", "{}");
  root_.write("/srv/static-old/x.css", "");  // shares the folder's name as a prefix
  fs::create_symlink("app.css", root_.path("/srv/static/css/alias.css"));
  fs::create_symlink(root_.path("/srv/static/css"), root_.path("/srv/static/styles"));
  fs::create_symlink(root_.path("/root/settings.json"), root_.path("/srv/static/settings.json"));
  fs::create_symlink(root_.path("/root"), root_.path("/srv/static/up"));
  fs::create_symlink("../static-old/x.css", root_.path("/srv/static/old.css"));
  fs::create_symlink(root_.path("/srv/static"), root_.path("/srv/public"));
  struct Case {
    std::string folder;
    std::string name;
    bool served;
  };
  const std::vector<Case> cases = {
      {"/srv/static", "css/app.css", true},
      {"/srv/static", "css/alias.css", true},
      {"/srv/static", "styles/app.css", true},
      {"/srv/public", "css/app.css", true},  // the folder itself may be a link
      {"/srv/static", "settings.json", false},
      {"/srv/static", "up/settings.json", false},
      {"/srv/static", "old.css", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.name);
    if (c.served) {
      EXPECT_EQ(send_from_directory(Request{}, root_.path(c.folder), c.name).status, 200);
    } else {
      EXPECT_THROW(send_from_directory(Request{}, root_.path(c.folder), c.name), HttpError);
    }
  }
}

}  // namespace
}  // namespace tarvo::http
