#include "http/request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/error.hpp"
#include "http/urlcode.hpp"
#include "support/temp_root.hpp"

namespace tarvo::http {
namespace {

using ::testing::ElementsAre;

Request with_body(std::string content_type, std::string body) {
  Request request;
  request.method = "POST";
  request.headers.add("Content-Type", std::move(content_type));
  request.body.assign(std::move(body));
  return request;
}

TEST(Request, TargetQueryAndCookies) {
  Request request;
  request.set_target("/a%20b/%D9%85?x=1&y=&x=2&z=a+b%26&&w");
  EXPECT_EQ(request.path, "/a b/\xd9\x85");
  EXPECT_EQ(request.query_string, "x=1&y=&x=2&z=a+b%26&&w");
  EXPECT_EQ(request.args().value("x"), "1");
  EXPECT_THAT(request.args().values("x"), ElementsAre("1", "2"));
  EXPECT_EQ(request.args().value("z"), "a b&");
  EXPECT_TRUE(request.args().contains("y"));
  EXPECT_TRUE(request.args().contains("w"));
  EXPECT_EQ(request.args().value("missing", "d"), "d");

  request.headers.add("cookie", "session=abc; theme=\"dark\\073x\"; session=second;bare");
  EXPECT_EQ(request.header("COOKIE"), request.header("Cookie"));
  EXPECT_EQ(request.cookies().value("session"), "abc");
  EXPECT_THAT(request.cookies().values("session"), ElementsAre("abc", "second"));
  EXPECT_EQ(request.cookies().value("theme"), "dark;x");
}

TEST(Request, UrlEncodedForm) {
  auto request = with_body("application/x-www-form-urlencoded; charset=utf-8",
                           "name=%D8%B9%D9%84%DB%8C&tags=a&tags=b+c&bad=%zz%ff");
  EXPECT_EQ(request.form().value("name"), "\xd8\xb9\xd9\x84\xdb\x8c");
  EXPECT_THAT(request.form().values("tags"), ElementsAre("a", "b c"));
  EXPECT_EQ(request.form().value("bad"), "%zz\xef\xbf\xbd");
  EXPECT_TRUE(request.files().empty());
  EXPECT_TRUE(with_body("text/plain", "a=b").form().empty());
}

class MultipartTest : public tarvo::testing::TempRootTest {};

TEST_F(MultipartTest, FieldsAndFilesSpoolBeyondTheThreshold) {
  std::string big(3000, 'x');
  big[1500] = '\r';
  std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"small\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nsmall data\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"big\"; filename=\"dir/b \\\"q\\\".bin\"\r\n\r\n" +
      big +
      "\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\nagain\r\n--XyZ--\r\n";
  auto request = with_body("multipart/form-data; boundary=XyZ", body);
  request.form_options.memory_limit = 1024;
  EXPECT_THAT(request.form().values("note"), ElementsAre("hello", "again"));
  const UploadedFile* small = request.files().get("small");
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->filename, "a.txt");
  EXPECT_EQ(small->content_type, "text/plain");
  EXPECT_FALSE(small->data.in_file());
  EXPECT_EQ(small->data.view(), "small data");
  const UploadedFile* large = request.files().get("big");
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->filename, "dir/b \"q\".bin");
  EXPECT_TRUE(large->data.in_file());
  EXPECT_EQ(large->data.view(), big);
  large->save(root_.path("/root/saved.bin"));
  EXPECT_EQ(root_.read("/root/saved.bin"), big);
}

TEST_F(MultipartTest, MalformedBodyGivesNoFields) {
  for (std::string body : {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
                           "nothing at all", ""}) {
    auto request = with_body("multipart/form-data; boundary=XyZ", body);
    EXPECT_TRUE(request.form().empty()) << body;
    EXPECT_TRUE(request.files().empty()) << body;
  }
}

TEST_F(MultipartTest, SpoolMovesToAFileWhenItGrows) {
  Spool spool(4, root_.path("/tmp"));
  spool.append("ab");
  EXPECT_FALSE(spool.in_file());
  spool.append("cdef");
  EXPECT_TRUE(spool.in_file());
  EXPECT_EQ(spool.view(), "abcdef");
  spool.append("g");
  EXPECT_EQ(spool.view(), "abcdefg");
  Spool moved = std::move(spool);
  EXPECT_EQ(moved.str(), "abcdefg");
}

TEST(Request, JsonLikeTheFramework) {
  auto ok = with_body("application/json", "{\"a\": [1, 2]}");
  EXPECT_EQ(ok.json()["a"][1], 2);
  EXPECT_TRUE(with_body("application/merge-patch+json", "{}").is_json());

  auto broken = with_body("application/json", "{\"a\":");
  try {
    broken.json();
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 400);
  }
  EXPECT_TRUE(broken.json_silent().is_null());

  auto form = with_body("application/x-www-form-urlencoded", "{}");
  try {
    form.json();
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 415);
  }
  EXPECT_TRUE(form.json_silent().is_null());
}

TEST(UrlCode, QuotingAsPython) {
  EXPECT_EQ(url_quote("a b/c~_.-!"), "a%20b/c~_.-%21");
  EXPECT_EQ(url_quote_plus("a b+c/"), "a+b%2Bc%2F");
  EXPECT_EQ(url_unquote("a+b%2B%"), "a+b+%");
  EXPECT_EQ(url_unquote("a+b", true), "a b");
  auto h = parse_header_value("attachment; filename=\"a;b.txt\"; size=3");
  EXPECT_EQ(h.value, "attachment");
  EXPECT_EQ(*h.param("filename"), "a;b.txt");
  EXPECT_EQ(*h.param("SIZE"), "3");
  EXPECT_EQ(quote_header_value("report.pdf"), "report.pdf");
  EXPECT_EQ(quote_header_value("my \"file\".txt"), "\"my \\\"file\\\".txt\"");
}

}  // namespace
}  // namespace tarvo::http
