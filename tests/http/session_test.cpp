#include "http/session.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/timeutil.hpp"

namespace tarvo::http {
namespace {

constexpr double kEpoch = 1710923400;  // Wed, 20 Mar 2024 08:30:00 GMT

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : app_(router_), sessions_("test-secret") {
    timeutil::use_manual_clock(kEpoch);
    sessions_.set_lifetime(3600);
    sessions_.install(app_);
    router_.add({"GET"}, "/read", "read", [](Request& r) {
      auto name = session(r).get_string("name");
      return Response(name.value_or("-"));
    });
    router_.add({"GET"}, "/login", "login", [](Request& r) {
      session(r).clear();
      session(r).set("name", "ali");
      session(r).set_permanent(true);
      return Response("in");
    });
    router_.add({"GET"}, "/plain", "plain", [](Request& r) {
      session(r).set("name", "sara");
      return Response("set");
    });
    router_.add({"GET"}, "/logout", "logout", [](Request& r) {
      session(r).clear();
      return Response("out");
    });
    router_.add({"GET"}, "/flash", "flash", [](Request& r) {
      flash(r, "Saved.", "success");
      flash(r, "Plain.");
      return Response("flashed");
    });
    router_.add({"GET"}, "/show", "show", [](Request& r) {
      std::string out;
      for (const auto& [category, message] : get_flashed_messages(r)) {
        out += category + ":" + message + ";";
      }
      EXPECT_EQ(static_cast<long>(get_flashed_messages(r).size()),
                std::count(out.begin(), out.end(), ';'));
      return Response(out);
    });
  }
  ~SessionTest() override { timeutil::use_system_clock(); }

  // One request carrying the cookie of the last answer that set one.
  Response get(const std::string& path, bool secure = false) {
    Request request;
    request.path = path;
    request.secure = secure;
    if (!cookie_.empty()) request.headers.add("Cookie", cookie_);
    Response response = app_.handle(request);
    if (const std::string* set = response.headers.get("Set-Cookie")) {
      cookie_ = set->substr(0, set->find(';'));
    }
    return response;
  }

  Router router_;
  App app_;
  Sessions sessions_;
  std::string cookie_;
};

TEST_F(SessionTest, CookieIsSetOnlyWhenNeededWithItsAttributes) {
  Response first = get("/read");
  EXPECT_EQ(first.body, "-");
  EXPECT_FALSE(first.headers.contains("Set-Cookie"));  // untouched empty session

  Response plain = get("/plain", /*secure=*/true);
  std::string set = plain.headers.value("Set-Cookie");
  EXPECT_TRUE(set.starts_with("session="));
  EXPECT_TRUE(set.ends_with("; Secure; HttpOnly; Path=/; SameSite=Lax")) << set;
  EXPECT_EQ(set.find("Expires"), std::string::npos);  // a browser-session cookie
  EXPECT_EQ(plain.headers.value("Vary"), "Cookie");
  EXPECT_EQ(get("/read").body, "sara");
  EXPECT_FALSE(get("/read").headers.contains("Set-Cookie"));  // not modified, not permanent

  Response login = get("/login");
  EXPECT_EQ(login.headers.value("Set-Cookie").substr(cookie_.size()),
            "; Expires=Wed, 20 Mar 2024 09:30:00 GMT; HttpOnly; Path=/; SameSite=Lax");
  // A permanent session is refreshed by every answer, its expiry moving on.
  timeutil::use_manual_clock(kEpoch + 1800);
  Response read = get("/read");
  EXPECT_EQ(read.body, "ali");
  EXPECT_NE(read.headers.value("Set-Cookie").find("Expires=Wed, 20 Mar 2024 10:00:00 GMT"),
            std::string::npos);

  Response out = get("/logout");
  EXPECT_EQ(out.headers.value("Set-Cookie"),
            "session=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Path=/; "
            "SameSite=Lax");
  EXPECT_EQ(get("/read").body, "-");
}

TEST_F(SessionTest, ExpiredOrTamperedCookiesGiveAnEmptySession) {
  get("/login");
  const std::string good = cookie_;
  timeutil::use_manual_clock(kEpoch + 3600);
  cookie_ = good;
  EXPECT_EQ(get("/read").body, "ali");  // exactly the lifetime old
  timeutil::use_manual_clock(kEpoch + 3601);
  cookie_ = good;
  EXPECT_EQ(get("/read").body, "-");

  timeutil::use_manual_clock(kEpoch);
  for (const std::string& bad :
       std::vector<std::string>{good + "x", "session=abc", "session=a.b.c"}) {
    cookie_ = bad;
    EXPECT_EQ(get("/read").body, "-") << bad;
  }
  Sessions other("another-secret");
  Request request;
  request.headers.add("Cookie", good);
  other.load(request);
  EXPECT_TRUE(session(request).empty());
}

TEST_F(SessionTest, TheLifetimeSourceIsAskedAtOnceThenWhenACookieIsReadAfterItsPeriod) {
  int asked = 0;
  double hours = 2;
  sessions_.follow_lifetime(
      [&] {
        ++asked;
        if (hours < 0) throw std::runtime_error("unreadable");
        return hours * 3600;
      },
      30);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(sessions_.lifetime(), 7200);
  get("/login");  // no cookie to read: not asked
  hours = 1;
  timeutil::advance(29);
  get("/read");
  EXPECT_EQ(asked, 1);
  timeutil::advance(1);
  get("/read");
  get("/read");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(sessions_.lifetime(), 3600);
  hours = -1;  // a failing source keeps the lifetime
  timeutil::advance(30);
  EXPECT_EQ(get("/read").body, "ali");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(sessions_.lifetime(), 3600);
}

TEST_F(SessionTest, FlashesSurviveUntilShownOnce) {
  get("/flash");
  EXPECT_EQ(get("/read").body, "-");  // other pages leave them
  EXPECT_EQ(get("/show").body, "success:Saved.;message:Plain.;");
  EXPECT_EQ(get("/show").body, "");
}

}  // namespace
}  // namespace tarvo::http
