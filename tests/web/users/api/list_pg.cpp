// The user table's list route on both engines, through the session facility and the real
// templates: whose users each caller sees, the page corrections, the filters at their
// boundaries, every sort both ways, and the three fragments of the reply.
#include "web/users/api/list.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "http/app.hpp"
#include "http/session.hpp"
#include "users/subscription_token.hpp"
#include "web/request/guards.hpp"
#include "web/session_call.hpp"
#include "web/users/list/fixture.hpp"
#include "web/users/list/pages.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;
using timeutil::add_days;
using timeutil::add_seconds;
using Names = std::vector<std::string>;

// The routes registered in these tests and the expected token in ReplyHoldsTheThreeFragments share
// this value, so a token computed here can equal the one in the markup.
constexpr const char* kSecret = kListSecret;
const Json kAdmin = {{"logged_in", true}, {"username", "admin"}, {"user_role", "main_admin"}};

// Passing nullopt leaves the sub_admin_id key out altogether, which gives a seller's session
// without an owner id; the scope test expects an empty list for it.
Json seller_session(std::optional<int64_t> id) {
  Json s = {{"logged_in", true}, {"username", "seller"}, {"user_role", "sub_admin"}};
  if (id) s["sub_admin_id"] = *id;
  return s;
}

// The markup of one user's entry: from `open` (its first tag, e.g. "<tr class=\"user-row\"") with
// that user's data-username to the first `close` after it; "" when the user has none.
std::string entry_of(const std::string& html, const std::string& open, const std::string& name,
                     const std::string& close) {
  // The attribute must directly follow `open`, one space apart, and the closing quote is part of
  // the needle, so looking for "u1" cannot stop at "u10".
  size_t at = html.find(open + " data-username=\"" + name + "\"");
  if (at == std::string::npos) return "";
  size_t end = html.find(close, at);
  // The length counts from `at` through the end of `close`: with `at` 10, `close` found at 50 and
  // 5 characters long, 45 characters are cut out. An entry that is never closed gives "" as well.
  return end == std::string::npos ? "" : html.substr(at, end + close.size() - at);
}

// The user names of a fragment in their order, from the rows' (or cards') data-username.
Names names_in(const std::string& html, const std::string& marker) {
  Names out;
  // The marker goes into the pattern unescaped, so it is a regular expression: the cards' marker
  // uses this to accept further classes. The captured name stays as written in the markup, with
  // entities not decoded.
  std::regex row(marker + " data-username=\"([^\"]*)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// SetUp puts the list route on the router, list() sends a request through the session facility and
// splits the reply, and rows() and pager() narrow that to one part.
class UsersListApiTest : public UserListPanelTest {
 protected:
  void SetUp() override {
    UserListPanelTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the rest of
    // the setup would still run for a skipped test.
    if (IsSkipped()) return;
    // The rows ask the servers of each user what they run, as on an installed panel.
    db::create_all(database(), core::server_tables());
    // The handler keeps a reference to the panel object itself, not to this local name, so it
    // stays usable after SetUp returns for as long as the fixture holds the panel.
    Panel& panel = *panel_;
    router_.add(
        {"GET"}, "/api/v1/users/list", "api_get_users_list",
        [&panel](http::Request& r) { return api_get_users_list(r, panel, kSecret); },
        login_required(database()));
  }

  // For a status other than 200 just the status and location are filled; the body stays null and
  // both name lists stay empty.
  struct Listed {
    int status = 0;
    std::string location;
    Json body;
    Names rows;   // of desktop_html
    Names cards;  // of mobile_html
  };

  // The query comes already percent-encoded and without its "?", which is added here unless the
  // query is empty.
  Listed list(const std::string& query, const Json& session = kAdmin) {
    http::Request request;
    request.set_target("/api/v1/users/list" + (query.empty() ? "" : "?" + query));
    SessionOutcome out = call_with_session(app_, sessions_, std::move(request), session);
    Listed l;
    l.status = out.status;
    l.location = out.location;
    // A redirect from the guard is not parsed as JSON; the caller gets its status and location.
    if (out.status != 200) return l;
    l.body = pyjson::loads(out.body);
    l.rows = names_in(l.body["desktop_html"].get<std::string>(), "<tr class=\"user-row\"");
    l.cards = names_in(l.body["mobile_html"].get<std::string>(), "class=\"card user-card[^\"]*\"");
    // Names are compared as vectors, so each successful call also checks that rows and cards come
    // in the same order.
    EXPECT_EQ(l.rows, l.cards) << "the table and the cards list the same users";
    return l;
  }
  // The status is dropped here, so a test that cares about it has to use list().
  Names rows(const std::string& query, const Json& session = kAdmin) {
    return list(query, session).rows;
  }
  std::string pager(const std::string& query) {
    return list(query).body["pagination_html"].get<std::string>();
  }
};

TEST_P(UsersListApiTest, EachCallerSeesItsOwnScope) {
  const int64_t seven = add_sub_admin("seven");
  const int64_t other = add_sub_admin("other");
  std::vector<core::User> users{named("mine"), named("sevens"), named("others")};
  users[1].sub_admin_id = seven;
  users[2].sub_admin_id = other;
  add(users);
  const std::string id = std::to_string(seven);
  // A selector that reads as a number picks that owner, even one with no users (9999 gives an
  // empty list). Text, an empty value or a leading space is ignored and leaves the main admin's
  // own users. A sub-admin's selector has no effect: asking for the other seller's id still gives
  // "sevens".
  struct Case {
    std::string query;
    Json session;
    Names expected;
  } cases[] = {
      {"", kAdmin, {"mine"}},
      {"view_as_admin=" + id, kAdmin, {"sevens"}},
      {"view_as_admin=9999", kAdmin, {}},
      {"view_as_admin=abc", kAdmin, {"mine"}},
      {"view_as_admin=", kAdmin, {"mine"}},
      {"view_as_admin=%20" + id, kAdmin, {"mine"}},
      {"", seller_session(seven), {"sevens"}},
      {"view_as_admin=" + std::to_string(other), seller_session(seven), {"sevens"}},
      {"view_as_admin=" + id, seller_session(std::nullopt), {}},
      // A role the login never writes: the main admin's own users, no selector.
      {"view_as_admin=" + id, {{"logged_in", true}, {"user_role", "viewer"}}, {"mine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " as " + c.session.dump());
    EXPECT_EQ(rows(c.query, c.session), c.expected);
  }
  Listed none = list("view_as_admin=9999");
  EXPECT_TRUE(has(none.body["pagination_html"], "Showing 0 of 0"));
  EXPECT_FALSE(has(none.body["pagination_html"], "list-pager"));

  // Without a session the guard sends the caller to the login page.
  Listed out = list("", Json());
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.location, "/login");
}

TEST_P(UsersListApiTest, PagesOfTwentyWithCorrections) {
  std::vector<core::User> users;
  // The default order is newest first, so u45 leads. The pages hold u45 to u26, u25 to u6, and u5
  // to u1.
  for (int i = 1; i <= 45; ++i) users.push_back(named("u" + std::to_string(i)));
  add(users);
  const Names first = rows("");
  // This must stop the test on failure, since front() on an empty list is undefined.
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front(), "u45");
  // Values that are not whole numbers, or are below 1, fall back to the first page.
  for (const char* page : {"page=abc", "page=0", "page=-4", "page=1.5", "page="}) {
    EXPECT_EQ(rows(page), first) << page;
  }
  // Two full pages, 40 users, are skipped, which leaves the five oldest.
  EXPECT_EQ(rows("page=3"), (Names{"u5", "u4", "u3", "u2", "u1"}));
  // Past the end: no rows, the pager still counts every user.
  Listed past = list("page=4");
  EXPECT_TRUE(past.rows.empty());
  const std::string past_pager = past.body["pagination_html"];
  EXPECT_TRUE(has(past_pager, "Showing 0 of 45"));
  EXPECT_TRUE(has(past_pager, "href=\"?page=3\" data-page=\"3\" aria-label=\"Previous\""));

  const std::string second = pager("page=2");
  // Page 2 starts after 20 users, at 21, and ends at 40. The visible range is written with an en
  // dash, not a hyphen.
  EXPECT_TRUE(
      has(second, "data-first=\"21\" data-last=\"40\" data-total=\"45\">Showing 21–40 of 45"));
  EXPECT_TRUE(has(
      second,
      "<li class=\"page-item active\" aria-current=\"page\"><span class=\"page-link\">2</span>"));
  EXPECT_TRUE(has(second, "href=\"?page=3\" data-page=\"3\">3</a>"));
  EXPECT_TRUE(has(second, "data-page=\"1\" aria-label=\"Previous\""));
  EXPECT_TRUE(has(second, "data-page=\"3\" aria-label=\"Next\""));
}

TEST_P(UsersListApiTest, FiltersAtTheirBoundaries) {
  // Taken once, so that the dates below are offsets from the same instant.
  const timeutil::DateTime now = timeutil::now_local();
  std::vector<core::User> users;
  // The returned reference points into the vector and may dangle after the next push_back, so
  // finish with one user before adding another.
  auto user = [&](const std::string& name) -> core::User& {
    users.push_back(named(name));
    return users.back();
  };
  user("bob");
  user("BOBBY");
  user("carol").notes = "friend of Bob";
  user("axb");
  user("a_b");
  user("pct").notes = "100% sure";
  {
    // Three users around a limit of 1: usage equal to the limit is already data_limited, one byte
    // less is near_data_limit, and just under 85 percent is neither.
    auto& u = user("gb_at");
    u.data_limit = 1;
    u.download_bytes = GB;
  }
  {
    auto& u = user("gb_below");
    u.data_limit = 1;
    u.download_bytes = GB - 1;
  }
  {
    auto& u = user("gb_under");
    u.data_limit = 1;
    u.download_bytes = static_cast<int64_t>(0.85 * GB) - 1;
  }
  // A limit of zero is a limit, reached without any traffic; it differs from having no limit.
  user("zero").data_limit = 0;
  // Exactly three days ahead still counts as near expiry; one second more does not.
  user("in_3d").expiry_date = add_days(now, 3);
  user("in_3d_1s").expiry_date = add_seconds(add_days(now, 3), 1);
  user("gone").expiry_date = add_seconds(now, -1);
  // The hold ended a minute ago, yet the disabled filter still finds this user.
  user("held").disabled_until = add_seconds(now, -60);
  {
    // OpenVPN is already on from named(), so this is the one user with both protocols; a list in
    // the protocol filter asks for all of them, not for one.
    auto& u = user("ovpn_wg");
    u.enable_wg1 = true;
  }
  {
    auto& u = user("l2tp_only");
    u.enable_openvpn = false;
    u.enable_l2tp = true;
  }
  add(users);
  // An entry alone does not make a user online: axb has one with zeros and is expected to be
  // missing from status=online.
  users::set_user_live_status("bob", {2, 0});
  users::set_user_live_status("axb", {0, 0});

  auto set = [&](const std::string& query) {
    Names n = rows(query);
    return std::set<std::string>(n.begin(), n.end());
  };
  using Set = std::set<std::string>;
  // The search is trimmed, ignores case and looks in the notes too, which is how carol is found.
  // The underscore in a_b matches any one character, so axb comes along; %25 arrives as a percent
  // sign.
  const std::pair<const char*, Set> cases[] = {
      {"search=%20Bob%20", {"bob", "BOBBY", "carol"}},
      {"search=a_b", {"axb", "a_b"}},
      {"search=100%25", {"pct"}},
      {"status=online", {"bob"}},
      {"status=data_limited", {"gb_at", "zero"}},
      {"status=near_data_limit", {"gb_below"}},
      {"status=near_expiry", {"in_3d"}},
      {"status=disabled", {"gone", "held"}},
      {"protocol=openvpn,wireguard", {"ovpn_wg"}},
      {"protocol=%20l2tp%20", {"l2tp_only"}},
      {"status=online&search=bo&protocol=openvpn", {"bob"}},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(set(query), expected) << query;
  }
  const Set everyone = set("");
  // The 16 users fit on one page of 20. With more than 20 this would fail, and filters with long
  // results would be cut off.
  EXPECT_EQ(everyone.size(), users.size());
  // Unknown values filter nothing instead of matching nobody. Status names are case-sensitive, so
  // "Online" is unknown, and ",," holds no protocol.
  for (const char* nothing : {"status=Online", "status=all", "protocol=foo", "protocol=,,",
                              "protocol=", "sort_by=nothing"}) {
    EXPECT_EQ(set(nothing), everyone) << nothing;
  }
  // Users close to a limit or to their expiry are still active; those who reached either are not.
  Set active = set("status=active");
  for (const char* out : {"gb_at", "zero", "gone", "held"}) EXPECT_FALSE(active.count(out)) << out;
  for (const char* in : {"gb_below", "gb_under", "in_3d", "bob"})
    EXPECT_TRUE(active.count(in)) << in;

  // The row flags differ from the query: the held user's row is active, the zero limit's is
  // not over its limit.
  const std::string held = list("search=held").body["desktop_html"];
  EXPECT_TRUE(has(held, "badge text-bg-success\">Active")) << held;
  const std::string zero = list("search=zero").body["desktop_html"];
  EXPECT_FALSE(has(zero, "Limit reached"));

  // Live statuses are set apart from the user rows, so they are cleared by their own call; bob,
  // online until now, must drop out.
  users::clear_user_live_statuses();
  EXPECT_TRUE(rows("status=online").empty());
}

TEST_P(UsersListApiTest, EverySortBothWays) {
  const timeutil::DateTime now = timeutil::now_local();
  std::vector<core::User> users;
  // As above, the reference is good until the next call. Days and traffic differ for each user, so
  // those sorts have no ties.
  auto user = [&](const std::string& name, int days, int64_t traffic) -> core::User& {
    users.push_back(named(name));
    users.back().expiry_date = add_days(now, days);
    users.back().download_bytes = traffic;
    return users.back();
  };
  user("plain", 30, 3);                                    // status 1
  user("expired", -1, 1);                                  // 3
  user("held", 10, 5).disabled_until = add_days(now, -1);  // 4, though its hold is over
  user("limited", 2, 2 * GB).data_limit = 1;               // 2
  add(users);
  // A missing direction means descending, and so does exactly "desc"; another value, such as "up"
  // or "DESC", sorts ascending. An unknown column such as expiry_date falls back to the newest
  // first.
  struct Case {
    std::string query;
    Names expected;
  } cases[] = {
      {"sort_by=username&sort_direction=asc", {"expired", "held", "limited", "plain"}},
      {"sort_by=username", {"plain", "limited", "held", "expired"}},
      {"sort_by=expiryDate&sort_direction=asc", {"expired", "limited", "held", "plain"}},
      {"sort_by=expiryDate&sort_direction=desc", {"plain", "held", "limited", "expired"}},
      {"sort_by=traffic&sort_direction=up", {"expired", "plain", "held", "limited"}},
      {"sort_by=traffic", {"limited", "held", "plain", "expired"}},
      {"sort_by=status&sort_direction=desc", {"held", "expired", "limited", "plain"}},
      {"sort_by=status&sort_direction=DESC", {"plain", "limited", "expired", "held"}},
      {"sort_by=id&sort_direction=asc", {"plain", "expired", "held", "limited"}},
      {"sort_by=expiry_date", {"limited", "held", "expired", "plain"}},
      {"", {"limited", "held", "expired", "plain"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.query), c.expected) << c.query;

  // A zero limit counts as reached for the sort: between the expired and the plain users.
  core::User zero = named("zero");
  // This gives the same status rank as "limited", 2, so the two may come in either order. The
  // checks below therefore cover just the first two places and the last.
  zero.data_limit = 0;
  zero.expiry_date = add_days(now, 5);
  add({zero});
  Names by_status = rows("sort_by=status&sort_direction=desc");
  // Guards the iterator arithmetic below, which needs at least two names.
  ASSERT_EQ(by_status.size(), 5u);
  EXPECT_EQ(by_status.back(), "plain");
  EXPECT_EQ(Names(by_status.begin(), by_status.begin() + 2), (Names{"held", "expired"}));
}

TEST_P(UsersListApiTest, ReplyHoldsTheThreeFragments) {
  const int64_t seller = add_sub_admin("seller");
  {
    // The block ends this unit of work, already committed, before the user is added and the route
    // is called.
    db::UnitOfWork uow(database());
    db::execute(uow, "UPDATE sub_admin SET allowed_servers = :s",
                {{"s", std::string(R"(["main_config_0"])")}});
    uow.commit();
  }
  core::User u = named("mine");
  u.sub_admin_id = seller;
  // A fixed salt lets the test recompute the token further down.
  u.token_salt = "pepper";
  u.notes = "<script>x</script>";
  add({u});
  Listed l = list("", seller_session(seller));
  ASSERT_EQ(l.status, 200);
  // Joining the keys shows a missing key and an unexpected extra one in a single comparison.
  std::string keys;
  for (const auto& [key, value] : l.body.items()) keys += key + " ";
  EXPECT_EQ(keys, "desktop_html mobile_html pagination_html ");
  EXPECT_EQ(l.rows, Names{"mine"});
  const std::string desktop = l.body["desktop_html"];
  EXPECT_TRUE(has(desktop, "&lt;script&gt;x&lt;/script&gt;"));
  // The search covers the whole fragment, so the table markup itself must not contain a plain
  // script tag either.
  EXPECT_FALSE(has(desktop, "<script>"));
  const std::string token = users::generate_obfuscated_token(kSecret, "mine", "pepper");
  EXPECT_TRUE(has(desktop, "data-sub-token=\"" + token + "\""));
  // The card is built in the browser from the row: it comes as the user's empty holder.
  EXPECT_EQ(l.body["mobile_html"].get<std::string>(),
            "<div class=\"card user-card mb-2 shadow-sm\" data-username=\"mine\"></div>\n");
  EXPECT_TRUE(has(l.body["pagination_html"].get<std::string>(), "Showing 1–1 of 1"));
}

TEST_P(UsersListApiTest, RowsComeBackAsThePageFirstRendersThem) {
  Panel& panel = *panel_;
  // The two page routes are added without the login guard; the session given in each case below
  // supplies the caller.
  router_.add({"GET"}, "/admin", "admin",
              [&panel](http::Request& r) { return render_admin_panel(r, panel, kSecret); });
  router_.add({"GET"}, "/sub", "sub",
              [&panel](http::Request& r) { return render_sub_admin_panel(r, panel, kSecret); });
  const int64_t seller = add_sub_admin("seller");
  core::User half = named("half");
  half.data_limit = 10;
  half.data_limit_unit = "GB";
  half.download_bytes = 5 * GB;
  half.token_salt = "pepper";
  core::User theirs = named("theirs");
  theirs.sub_admin_id = seller;
  // The limit is needed although nothing is used: the loop below expects a usage bar for each
  // case's user. "open" has no limit and is therefore checked separately.
  theirs.data_limit = 4;
  add({half, named("open"), theirs});

  // The page is loaded without the list's sort or search. Entries are looked up by name, so their
  // position does not matter, but the owner selector has to be in both requests.
  struct Case {
    const char* what;
    std::string page, query;
    Json session;
    std::string user;
  } cases[] = {
      {"main admin, sorted by name", "/admin", "sort_by=username", kAdmin, "half"},
      {"main admin, filtered", "/admin", "search=half", kAdmin, "half"},
      {"main admin, another owner", "/admin?view_as_admin=" + std::to_string(seller),
       "view_as_admin=" + std::to_string(seller), kAdmin, "theirs"},
      {"sub-admin, sorted by traffic", "/sub", "sort_by=traffic", seller_session(seller), "theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request request;
    request.set_target(c.page);
    SessionOutcome page = call_with_session(app_, sessions_, std::move(request), c.session);
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
    Listed l = list(c.query, c.session);
    ASSERT_EQ(l.status, 200);
    const std::string row = entry_of(page.body, "<tr class=\"user-row\"", c.user, "</tr>");
    // The closing tag is the first one after the start, which is the card's own because the holder
    // is empty. A nested div would cut the entry short.
    const std::string card =
        entry_of(page.body, "<div class=\"card user-card mb-2 shadow-sm\"", c.user, "</div>");
    // entry_of gives "" for a user it cannot find, and two empty strings would compare equal, so
    // both page entries must be present before the comparison.
    ASSERT_FALSE(row.empty());
    ASSERT_FALSE(card.empty());
    EXPECT_EQ(entry_of(l.body["desktop_html"], "<tr class=\"user-row\"", c.user, "</tr>"), row);
    EXPECT_EQ(entry_of(l.body["mobile_html"], "<div class=\"card user-card mb-2 shadow-sm\"",
                       c.user, "</div>"),
              card);
    // Every user with a limit has its usage bar, and its subscription address, in its row,
    // which its card is built from.
    EXPECT_TRUE(has(row, "usage-bar")) << row;
    EXPECT_TRUE(has(row, "data-sub-url=\"")) << row;
  }
  // The half-used limit is drawn half full.
  Listed l = list("search=half");
  // 5 GB used of 10 GB is 50 percent.
  EXPECT_TRUE(has(l.body["desktop_html"].get<std::string>(), "aria-valuenow=\"50\""));
  // A user without a limit has no bar: a full one would read as a used-up limit.
  Listed open = list("search=open");
  for (const char* layout : {"desktop_html", "mobile_html"}) {
    const std::string html = open.body[layout].get<std::string>();
    // Finding the user first keeps the next check from passing merely because the entry is
    // missing.
    EXPECT_TRUE(has(html, "data-username=\"open\"")) << html;
    EXPECT_FALSE(has(html, "usage-bar")) << html;
  }
}

// TEST_P bodies run only for the parameters their suite is instantiated with, so the tests above
// depend on this line.
TARVO_ON_BOTH_ENGINES(UsersListApiTest);

}  // namespace
}  // namespace tarvo::web
