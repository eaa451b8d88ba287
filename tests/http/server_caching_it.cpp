// What a client of the server relies on beyond the answer's body: the Date of every answer,
// requests written in the absolute form, and static files that a client revalidates (304) and
// takes gzipped.
#include <sys/stat.h>
#include <zlib.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "http/files.hpp"
#include "http/router.hpp"
#include "server_fixture.hpp"

namespace tarvo::http {
namespace {

// Unpacks in a single inflate call, so the whole result has to fit the buffer: 40 times the packed
// size plus 1024 bytes. Longer output would not reach Z_STREAM_END and would fail the expectation.
std::string gunzipped(const std::string& packed) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper only, so a zlib or
  // raw deflate body fails here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(packed.size() * 40 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused rest of the buffer, which would otherwise spoil a comparison with the
  // original text.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// The value of a header field in a raw answer ("" without one).
std::string raw_field(const std::string& answer, const std::string& name) {
  // The line break before the name keeps "Date" from matching the end of a longer field name. The
  // search is case-sensitive, so the name must be spelled as the server writes it.
  const std::size_t at = answer.find("\r\n" + name + ": ");
  // A match after the blank line lies in the body and does not count.
  if (at == std::string::npos || at > answer.find("\r\n\r\n")) return "";
  // The 4 covers the line break before the name and the ": " after it.
  const std::size_t from = at + name.size() + 4;
  return answer.substr(from, answer.find("\r\n", from) - from);
}

TEST_F(ServerTest, EveryAnswerIsDatedAndTheAbsoluteFormIsReadAsItsPath) {
  // The view echoes path, query and Host, so the body shows how the server read the target.
  router_.add({"GET"}, "/who", "who", [](Request& r) {
    return Response(r.path + " " + r.query_string + " " + r.header("Host"));
  });
  start();
  // start() asks for port 0, so the real port is known only once the server runs.
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string target, host;
    std::string status_line, body;
  } cases[] = {
      {"/who?x=1", "127.0.0.1", "HTTP/1.1 200", "/who x=1 127.0.0.1"},
      {"http://127.0.0.1:" + port + "/who?x=1", "elsewhere.test", "HTTP/1.1 200",
       "/who x=1 127.0.0.1:" + port},
      {"HTTP://panel.test/who", "127.0.0.1", "HTTP/1.1 200", "/who  panel.test"},
      {"https://panel.test?x=2", "127.0.0.1", "HTTP/1.1 404", ""},
      {"http://bad_host!/who", "127.0.0.1", "HTTP/1.1 400", ""},
      {"http:///who", "127.0.0.1", "HTTP/1.1 400", ""},
      {"/nowhere", "127.0.0.1", "HTTP/1.1 404", ""},
  };
  for (const Case& c : cases) {
    // exchange() reads until the server closes, hence the "Connection: close".
    std::string answer =
        exchange(server_->port(), "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                      "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.target << ": " << answer.substr(0, 200);
    if (!c.body.empty()) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
    }
    std::tm tm{};
    std::string date = raw_field(answer, "Date");
    // strptime returns the first character it did not read, so the date must match to its very
    // end. A missing Date gives "" and a null result, which stops the test before tm is used.
    const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_TRUE(end && *end == '\0') << c.target << ": " << answer.substr(0, 300);
    // timegm reads the fields as UTC, whatever the machine's time zone. Five seconds are allowed
    // between the answer and this check.
    EXPECT_LE(std::abs(::timegm(&tm) - std::time(nullptr)), 5) << date;
  }
}

TEST_F(ServerTest, StaticFilesAnswerTheirValidatorsWith304AndGoGzippedOnce) {
  std::string css;
  // Builds 133,890 bytes of repetitive text, which packs to well under the quarter of its size
  // asked for below.
  for (int i = 0; i < 5000; ++i) css += ".rule-" + std::to_string(i) + " { color: red; }\n";
  root_.write("/root/static/app.css", css);
  root_.write("/root/static/tiny.js", "let x = 1;\n");
  root_.write("/root/static/logo.png", std::string(4096, '\x89'));
  add_static_route(router_, "/static", root_.path("/root/static"));
  start();
  // Raw exchanges: the client library would take gzip of its own and undo it.
  struct Answer {
    int status = 0;
    std::string head, body;
  };
  // An answer that is too short or has no blank line comes back with status 0, so the caller's
  // status check fails and stoi is not given a broken status line.
  auto get = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> fields,
                 const std::string& method = "GET") {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (auto& [name, value] : fields) request += name + ": " + value + "\r\n";
    std::string bytes = exchange(server_->port(), request + "Connection: close\r\n\r\n");
    Answer answer;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (bytes.size() < 12 || end == std::string::npos) return answer;
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
    answer.status = std::stoi(bytes.substr(9, 3));
    // The last field keeps its line break, which raw_field needs to find where the value ends.
    answer.head = bytes.substr(0, end + 2);
    answer.body = bytes.substr(end + 4);
    return answer;
  };
  auto header = [](const Answer& r, const char* name) { return raw_field(r.head, name); };

  auto plain = get("/static/app.css", {});
  ASSERT_EQ(plain.status, 200);
  // EXPECT_TRUE over == keeps the whole file out of the failure message; only the size is printed.
  EXPECT_TRUE(plain.body == css) << plain.body.size();
  const std::string tag = header(plain, "ETag");
  EXPECT_TRUE(tag.starts_with('"') && tag.ends_with('"')) << tag;
  // The plain answer needs Vary too, or a shared cache could hand one form to a client that asked
  // for the other.
  EXPECT_EQ(header(plain, "Vary"), "Accept-Encoding");
  EXPECT_EQ(header(plain, "Content-Encoding"), "");

  auto packed = get("/static/app.css", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(header(packed, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(packed, "Vary"), "Accept-Encoding");
  EXPECT_LT(packed.body.size(), css.size() / 4);
  EXPECT_TRUE(gunzipped(packed.body) == css);
  const std::string packed_tag = header(packed, "ETag");
  // The two forms differ in their bytes, so they may not share a tag.
  EXPECT_NE(packed_tag, tag);
  // A second request has to give the very same packed bytes.
  EXPECT_TRUE(get("/static/app.css", {{"Accept-Encoding", "gzip"}}).body == packed.body);

  // A tag matches in its weak form, within a list, or as "*". The packed tag is sent along with
  // Accept-Encoding, since it belongs to the gzipped form. A date older than the file, or one that
  // cannot be read, gives the full answer. Each case needs at least one field, because the failure
  // message prints the first.
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
  } cases[] = {
      {{{"If-None-Match", tag}}, 304},
      {{{"If-None-Match", "W/" + tag}}, 304},
      {{{"If-None-Match", "\"other\", " + tag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", packed_tag}, {"Accept-Encoding", "gzip"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", header(plain, "Last-Modified")}}, 304},
      {{{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      // If-None-Match decides when both are given.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", header(plain, "Last-Modified")}},
       200},
  };
  for (const Case& c : cases) {
    auto answer = get("/static/app.css", c.fields);
    EXPECT_EQ(answer.status, c.status) << c.fields[0].second;
    if (c.status == 304) {
      EXPECT_EQ(answer.body.size(), 0u);
      // A 304 has no body but still names the tag.
      EXPECT_FALSE(header(answer, "ETag").empty());
    }
  }
  // HEAD tells the gzipped length; a range is of the plain file.
  auto head = get("/static/app.css", {{"Accept-Encoding", "gzip"}}, "HEAD");
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(packed.body.size()));
  EXPECT_EQ(head.body.size(), 0u);
  // Both ends of a range are included, so 0-9 is ten bytes. They come from the plain file although
  // gzip is accepted.
  auto part = get("/static/app.css", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, css.substr(0, 10));
  EXPECT_EQ(header(part, "Content-Encoding"), "");
  // Too small to gain, or not text: as they are.
  EXPECT_EQ(header(get("/static/tiny.js", {{"Accept-Encoding", "gzip"}}), "Content-Encoding"), "");
  auto image = get("/static/logo.png", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(header(image, "Content-Encoding"), "");
  // The image has one form only, so its answer does not vary with Accept-Encoding.
  EXPECT_EQ(header(image, "Vary"), "");

  // A new version of the file has a new tag, and its own gzip form.
  std::string changed = css + ".added { color: blue; }\n";
  // The added rule changes the file's size as well as its time, so the two versions differ even if
  // both are written within the same second.
  root_.write("/root/static/app.css", changed);
  // Sends the tag of the old packed form, which must no longer earn a 304.
  auto fresh = get("/static/app.css", {{"Accept-Encoding", "gzip"}, {"If-None-Match", packed_tag}});
  EXPECT_EQ(fresh.status, 200);
  EXPECT_TRUE(gunzipped(fresh.body) == changed);
  EXPECT_NE(header(fresh, "ETag"), packed_tag);
}

// The files named by their content are kept by the client for good, on a 304 too; an image or
// a font for a day; the others are asked about again each time.
TEST_F(ServerTest, ContentNamedStaticFilesAreKeptForGood) {
  root_.write("/root/static/kept/app-0a1b2c.js", "let kept = 1;\n");
  root_.write("/root/static/kept/list.json", "{}");
  root_.write("/root/static/app.js", "let plain = 1;\n");
  root_.write("/root/static/img/logo.png", std::string(64, '\x89'));
  root_.write("/root/static/fonts/face.woff2", std::string(64, 'f'));
  // The predicate gets the name below "/static/", such as "kept/app-0a1b2c.js". "kept/list.json"
  // lies in the same directory but fails it, and so is asked about again each time.
  add_static_route(router_, "/static", root_.path("/root/static"), "static",
                   [](std::string_view name) { return name.starts_with("kept/app-"); });
  start();
  // Returns the whole raw answer. The extra fields are pasted in before "Connection", so each must
  // end with its own line break.
  auto head_of = [&](const std::string& path, const std::string& fields = "") {
    return exchange(server_->port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
                                         "Connection: close\r\n\r\n");
  };
  const std::string kept = head_of("/static/kept/app-0a1b2c.js");
  // 31536000 seconds are 365 days.
  EXPECT_EQ(raw_field(kept, "Cache-Control"), "public, max-age=31536000, immutable");
  const std::string again =
      head_of("/static/kept/app-0a1b2c.js", "If-None-Match: " + raw_field(kept, "ETag") + "\r\n");
  EXPECT_TRUE(again.starts_with("HTTP/1.1 304")) << again;
  EXPECT_EQ(raw_field(again, "Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(raw_field(head_of("/static/kept/list.json"), "Cache-Control"), "no-cache");
  EXPECT_EQ(raw_field(head_of("/static/app.js"), "Cache-Control"), "no-cache");
  for (const char* path : {"/static/img/logo.png", "/static/fonts/face.woff2"}) {
    const std::string image = head_of(path);
    // 86400 seconds are one day, and the 304 below must repeat the same lifetime.
    EXPECT_EQ(raw_field(image, "Cache-Control"), "public, max-age=86400") << path;
    const std::string unchanged =
        head_of(path, "If-None-Match: " + raw_field(image, "ETag") + "\r\n");
    EXPECT_TRUE(unchanged.starts_with("HTTP/1.1 304")) << unchanged;
    EXPECT_EQ(raw_field(unchanged, "Cache-Control"), "public, max-age=86400") << path;
  }
  // The name satisfies the predicate, but a file that does not exist is still a 404.
  EXPECT_TRUE(head_of("/static/kept/app-missing.js").starts_with("HTTP/1.1 404"));
}

}  // namespace
}  // namespace tarvo::http
