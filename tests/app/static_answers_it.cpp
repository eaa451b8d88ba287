// The real tarvocore program's answers for files that are the same for every visitor (the
// static images, the pages' bundles, the user lists' kept markup, the uploaded logo): none sets
// a cookie or varies on it, for a visitor who is signed in or not, on a 304 too; each says how
// long a cache may keep it and carries its validators. The pages themselves still carry the
// session.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "base/regex.hpp"
#include "panel_root_fixture.hpp"
#include "support/panel_client.hpp"

namespace tarvo::app {
namespace static_answers_it {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDay = "public, max-age=86400";
constexpr const char* kForGood = "public, max-age=31536000, immutable";

class StaticAnswersTest : public testing::PanelRootTest {
 protected:
  void SetUp() override {
    PanelRootTest::SetUp();
    if (HasFatalFailure()) return;
    root_.write("/root/instance/custom_logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "logo");
    env_["ADMIN_USERNAME"] = "boss";
    env_["ADMIN_PASSWORD"] = "s3cret pass";
    program_ = run("run");
    ASSERT_TRUE(program_->wait_serving(port_)) << program_->logs();
  }

  void TearDown() override {
    program_->stop();
    EXPECT_THAT(program_->err(), Not(HasSubstr("Sanitizer"))) << program_->logs();
    EXPECT_THAT(program_->err(), Not(HasSubstr("runtime error:"))) << program_->logs();
  }

  // The first address in `page` that `pattern` finds (its first group).
  static std::string address_in(const std::string& page, const char* pattern) {
    auto found = regex::Regex(pattern).search(page);
    EXPECT_TRUE(found) << pattern << " in " << page.substr(0, 2000);
    return found ? std::string(found->group(1)) : "";
  }

  std::unique_ptr<testing::PanelProgram> program_;
};

TEST_F(StaticAnswersTest, FilesForEveryVisitorSetNoCookieAndSayHowLongTheyKeep) {
  testing::PanelClient anonymous(port_);
  const httpclient::Response login = anonymous.send("GET", "/login");
  ASSERT_EQ(login.status, 200) << login.error_text;
  // The sign-in page needs its session (the form's token).
  EXPECT_FALSE(login.headers.all("Set-Cookie").empty());
  const std::string bundle = address_in(login.body, R"re(src="(/static/bundles/[^"]+\.js)")re");

  testing::PanelClient admin(port_);
  ASSERT_TRUE(admin.sign_in("boss", "s3cret pass"));
  const httpclient::Response home = admin.send("GET", "/");
  ASSERT_EQ(home.status, 200);
  // A page still renews the signed-in visitor's lasting session.
  EXPECT_FALSE(home.headers.all("Set-Cookie").empty());
  EXPECT_THAT(home.headers.get("Vary").value_or(""), HasSubstr("Cookie"));
  const std::string kept = address_in(home.body, R"re(src="(/kept/[^"]+)")re");

  struct Case {
    std::string path, cache_control;
    bool coded;  // a text type: it varies on the coding the client takes
  } cases[] = {
      {"/static/img/logo.png", kDay, false},
      {"/static/img/favicon.svg", kDay, true},
      {bundle, kForGood, true},
      {kept, kForGood, true},
      {"/panel_logo_asset?v=1", kDay, false},
  };
  // A first visitor (no cookie yet), one with the sign-in page's session, one signed in.
  testing::PanelClient fresh(port_);
  for (testing::PanelClient* client : {&fresh, &anonymous, &admin}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (client == &admin   ? " signed in"
                             : client == &fresh ? " first"
                                                : " anonymous"));
      const httpclient::Response first =
          client->send("GET", c.path, "", "", {{"Accept-Encoding", "gzip"}});
      ASSERT_EQ(first.status, 200) << first.body.substr(0, 300);
      EXPECT_EQ(first.headers.all("Set-Cookie"), std::vector<std::string>{});
      EXPECT_EQ(first.headers.get("Vary").value_or(""), c.coded ? "Accept-Encoding" : "");
      EXPECT_EQ(first.headers.get("Cache-Control").value_or(""), c.cache_control);
      const std::string tag = first.headers.get("ETag").value_or("");
      ASSERT_FALSE(tag.empty());
      const httpclient::Response again = client->send(
          "GET", c.path, "", "", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}});
      EXPECT_EQ(again.status, 304);
      EXPECT_EQ(again.headers.all("Set-Cookie"), std::vector<std::string>{});
      EXPECT_EQ(again.headers.get("Cache-Control").value_or(""), c.cache_control);
    }
  }
  // An image that changes only with the panel also carries the time it was last changed.
  const httpclient::Response logo = anonymous.send("GET", "/static/img/logo.png");
  EXPECT_FALSE(logo.headers.get("Last-Modified").value_or("").empty());
  // The session of the signed-in visitor is untouched by what it fetched.
  EXPECT_EQ(admin.send("GET", "/").status, 200);
}

TEST_F(StaticAnswersTest, AMissingFileAndTheIconAreAnsweredAsTheFilesAre) {
  testing::PanelClient anonymous(port_);
  ASSERT_EQ(anonymous.send("GET", "/login").status, 200);
  testing::PanelClient admin(port_);
  ASSERT_TRUE(admin.sign_in("boss", "s3cret pass"));
  testing::PanelClient fresh(port_);
  for (testing::PanelClient* client : {&fresh, &anonymous, &admin}) {
    for (const char* path :
         {"/static/no-such-file.js", "/static/img/missing.png", "/favicon.ico"}) {
      SCOPED_TRACE(std::string(path) + (client == &admin   ? " signed in"
                                        : client == &fresh ? " first"
                                                           : " anonymous"));
      const httpclient::Response reply =
          client->send("GET", path, "", "", {{"Accept-Encoding", "gzip"}});
      const bool icon = std::string_view(path) == "/favicon.ico";
      EXPECT_EQ(reply.status, icon ? 200 : 404) << reply.body.substr(0, 300);
      EXPECT_EQ(reply.headers.all("Set-Cookie"), std::vector<std::string>{});
      EXPECT_THAT(reply.headers.get("Vary").value_or(""), Not(HasSubstr("Cookie")));
      EXPECT_EQ(reply.headers.get("Cache-Control").value_or(""), icon ? kDay : "no-cache");
      if (icon) {
        EXPECT_EQ(reply.headers.get("Content-Type").value_or(""), "image/svg+xml");
      }
    }
  }
  // The signed-in visitor is still signed in.
  EXPECT_EQ(admin.send("GET", "/").status, 200);
}

}  // namespace
}  // namespace static_answers_it
}  // namespace tarvo::app
