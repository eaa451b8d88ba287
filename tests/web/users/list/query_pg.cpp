// The list filters in the database on both engines: search, status against the reference
// time, protocols, the owner selector, the counts and paging.
#include "web/users/list/query.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <map>
#include <set>

#include "base/timeutil.hpp"
#include "fixture.hpp"
#include "web/users/list/counts_cache.hpp"

namespace tarvo::web {
namespace {

using timeutil::add_seconds;

class UserListQueryTest : public UserListTest {
 protected:
  // The names the main admin's own list shows with these arguments (all pages), highest id
  // first, and the total the page object reports.
  std::vector<std::string> listed(const UserListArgs& args, int64_t* total = nullptr) {
    db::UnitOfWork uow(database());
    UserQuery query = owner_users(engine(), owner_view(args.view_as_admin));
    add_list_filters(query, args);
    std::vector<std::string> names;
    for (int64_t p = 1;; ++p) {
      UserPage page = page_users(uow, query, p);
      if (total) *total = page.total;
      for (const auto& u : page.items) names.push_back(u.username);
      if (!page.has_next()) break;
    }
    return names;
  }
  std::set<std::string> listed_set(const UserListArgs& args) {
    auto v = listed(args);
    return {v.begin(), v.end()};
  }
  static UserListArgs args_of(std::initializer_list<std::pair<std::string, std::string>> query) {
    http::Args a;
    for (const auto& [k, v] : query) a.add(k, v);
    return user_list_args(a);
  }
};

TEST_P(UserListQueryTest, ArgumentsAsRead) {
  UserListArgs none = args_of({});
  EXPECT_EQ(none.view_as_admin, std::nullopt);
  EXPECT_EQ(none.page, 1);
  EXPECT_EQ(none.search, "");
  EXPECT_EQ(none.status, "all");
  EXPECT_EQ(none.protocol, "all");

  UserListArgs a = args_of({{"page", " 3 "},
                            {"page", "5"},
                            {"search", "  ali \t"},
                            {"status", " Online "},
                            {"protocol", " openvpn , l2tp "},
                            {"view_as_admin", " 7"}});
  EXPECT_EQ(a.page, 3);
  EXPECT_EQ(a.search, "ali");
  EXPECT_EQ(a.status, "Online");
  EXPECT_EQ(a.protocol, "openvpn , l2tp");
  EXPECT_EQ(a.view_as_admin, " 7");
  for (const char* page : {"abc", "", "1.5", "1e3", "nan", "-99999999999999999999999"}) {
    EXPECT_EQ(args_of({{"page", page}}).page, 1) << page;
  }
  // Python reads any length: far past the end.
  EXPECT_EQ(args_of({{"page", "99999999999999999999999"}}).page, INT64_MAX);
  EXPECT_EQ(args_of({{"page", "-3"}}).page, -3);
  EXPECT_EQ(args_of({{"page", "\u06f2"}}).page, 2);
}

TEST_P(UserListQueryTest, SearchOnNameAndNotesWithWildcards) {
  std::vector<core::User> rows;
  for (const char* n : {"Ali", "khalid", "bob", "axb", "c100x", "d", "zed"})
    rows.push_back(named(n));
  rows[2].notes = "friend of ALI";
  rows[5].notes = "100% sure";
  add(rows);

  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"ali", {"bob", "khalid", "Ali"}},
      {"ALI", {"bob", "khalid", "Ali"}},
      {"a_b", {"axb"}},
      {"100%", {"d", "c100x"}},
      {"nobody", {}},
  };
  for (const auto& [term, expected] : cases) {
    EXPECT_EQ(listed(args_of({{"search", term}})), expected) << term;
  }
  // Blanks only: no search.
  UserListArgs blank = args_of({{"search", "   "}});
  EXPECT_EQ(blank.search, "");
  EXPECT_EQ(listed(blank).size(), 7u);
}

TEST_P(UserListQueryTest, StatusTableAgainstTheReferenceTime) {
  const timeutil::DateTime now = timeutil::now_local();
  std::vector<core::User> rows;
  // Each user and the statuses that list it.
  std::map<std::string, std::set<std::string>> expected;
  auto user = [&](const std::string& name, std::set<std::string> statuses) -> core::User& {
    expected[name] = std::move(statuses);
    rows.push_back(named(name));
    return rows.back();
  };
  {
    auto& u = user("gb_at", {"data_limited"});
    u.data_limit = 10;
    u.download_bytes = 10 * GB - 7;
    u.upload_bytes = 7;
  }
  {
    auto& u = user("gb_below", {"near_data_limit", "active"});
    u.data_limit = 10;
    u.download_bytes = 10 * GB - 1;
  }
  {
    auto& u = user("mb_near", {"near_data_limit", "active"});
    u.data_limit = 100;
    u.data_limit_unit = "MB";
    u.download_bytes = 85 * MB;  // exactly 0.85 x 100 MB
  }
  {
    auto& u = user("mb_under", {"active"});
    u.data_limit = 100;
    u.data_limit_unit = "MB";
    u.upload_bytes = 85 * MB - 1;
  }
  {
    auto& u = user("zero_limit", {"data_limited"});
    u.data_limit = 0;
  }
  {
    auto& u = user("kb_unit", {"active"});
    u.data_limit = 1;
    u.data_limit_unit = "KB";
    u.download_bytes = 5 * GB;
  }
  {
    // A missing unit makes the limit test unknown: neither reached nor "active".
    auto& u = user("null_unit", {});
    u.data_limit = 1;
    u.data_limit_unit = std::nullopt;
    u.download_bytes = 5 * GB;
    u.upload_bytes = std::nullopt;
  }
  {
    auto& u = user("expired", {"disabled"});
    u.expiry_date = add_seconds(now, -1);
  }
  {
    auto& u = user("expiring_now", {"active", "near_expiry"});
    u.expiry_date = now;
  }
  {
    auto& u = user("expiring_3d", {"active", "near_expiry"});
    u.expiry_date = timeutil::add_days(now, 3);
  }
  {
    auto& u = user("expiring_later", {"active"});
    u.expiry_date = add_seconds(timeutil::add_days(now, 3), 1);
  }
  {
    auto& u = user("held", {"disabled"});
    u.disabled_until = add_seconds(now, -3600);
  }
  user("plain", {"active", "online"});
  user("idle", {"active"});
  add(rows);
  users::set_user_live_status("plain", {2, 0});
  users::set_user_live_status("idle", {0, 0});
  users::set_user_live_status("ghost", {3, 0});

  std::set<std::string> everyone;
  for (const auto& [name, statuses] : expected) everyone.insert(name);
  for (const char* status :
       {"online", "data_limited", "disabled", "active", "near_data_limit", "near_expiry"}) {
    std::set<std::string> want;
    for (const auto& [name, statuses] : expected) {
      if (statuses.count(status)) want.insert(name);
    }
    EXPECT_EQ(listed_set(args_of({{"status", status}})), want) << status;
  }
  for (const char* no_condition : {"all", "", "Online", "expired"}) {
    UserListArgs a = args_of({{"status", no_condition}});
    EXPECT_EQ(a.status, no_condition);
    EXPECT_EQ(listed_set(a), everyone) << no_condition;
  }
  // Nobody online: an empty list.
  users::clear_user_live_statuses();
  EXPECT_TRUE(listed(args_of({{"status", "online"}})).empty());
}

TEST_P(UserListQueryTest, OnlineNamesBeyondAnyParameterLimit) {
  add({named("first"), named("second"), named("third"), named("o'brien"), named("q\"u\\o,{te}")});
  // More names than either engine takes bound parameters in one statement (65535, 32766).
  for (int i = 0; i < 70000; ++i) {
    users::set_user_live_status("someone" + std::to_string(i), {1, 0});
  }
  users::set_user_live_status("second", {1, 0});
  users::set_user_live_status("o'brien", {4, 0});
  users::set_user_live_status("third", {0, 0});
  users::set_user_live_status("q\"u\\o,{te}", {1, 0});
  int64_t total = 0;
  EXPECT_EQ(listed(args_of({{"status", "online"}}), &total),
            (std::vector<std::string>{"q\"u\\o,{te}", "o'brien", "second"}));
  EXPECT_EQ(total, 3);
}

TEST_P(UserListQueryTest, ProtocolsMustAllBeEnabled) {
  std::vector<core::User> rows;
  auto user = [&](const std::string& name) -> core::User& {
    rows.push_back(named(name));
    return rows.back();
  };
  user("ovpn");
  user("ovpn_l2tp").enable_l2tp = true;
  {
    auto& u = user("wg_listed");
    u.enable_openvpn = false;
    u.allowed_wg_instances = R"(["wg2"])";
  }
  {
    auto& u = user("wg_empty_text");
    u.enable_openvpn = false;
    u.allowed_wg_instances = "";
  }
  {
    auto& u = user("wg_brackets");
    u.enable_openvpn = false;
    u.allowed_wg_instances = "[]";
  }
  {
    auto& u = user("wg1");
    u.enable_openvpn = false;
    u.enable_wg1 = true;
  }
  {
    auto& u = user("cisco_sb");
    u.enable_openvpn = false;
    u.enable_cisco = true;
    u.enable_singbox = true;
  }
  add(rows);
  const std::set<std::string> everyone{"ovpn",        "ovpn_l2tp", "wg_listed", "wg_empty_text",
                                       "wg_brackets", "wg1",       "cisco_sb"};
  const std::pair<const char*, std::set<std::string>> cases[] = {
      {"openvpn,l2tp", {"ovpn_l2tp"}},
      {" openvpn , l2tp ", {"ovpn_l2tp"}},
      {"l2tp,openvpn,l2tp", {"ovpn_l2tp"}},
      {"all,openvpn", {"ovpn", "ovpn_l2tp"}},
      {"wireguard", {"wg_listed", "wg_empty_text", "wg1"}},
      {"cisco,singbox", {"cisco_sb"}},
      {"cisco,wireguard", {}},
      {"all", everyone},
      {"OpenVPN", everyone},
      {"foo", everyone},
      {"", everyone},
      {",", everyone},
      {" , ,", everyone},
  };
  for (const auto& [protocol, want] : cases) {
    EXPECT_EQ(listed_set(args_of({{"protocol", protocol}})), want) << protocol;
  }
}

TEST_P(UserListQueryTest, OwnerSelectorPicksOneOwner) {
  int64_t other = add_sub_admin("other");
  int64_t reseller = add_sub_admin("reseller");
  std::vector<core::User> rows{named("mine"), named("theirs"), named("elsewhere")};
  rows[1].sub_admin_id = reseller;
  rows[2].sub_admin_id = other;
  add(rows);

  std::string id = std::to_string(reseller);
  std::string persian;  // the id in Persian digits (U+06F0 .. U+06F9)
  for (char c : id) {
    persian += "\u06f0";
    persian.back() = static_cast<char>(persian.back() + (c - '0'));
  }
  for (const std::string& selector : {id, "00" + id, persian}) {
    OwnerView view = owner_view(selector);
    EXPECT_EQ(view.selected_admin_id(), pyjson::Json(reseller)) << selector;
    EXPECT_EQ(listed(args_of({{"view_as_admin", selector}})), std::vector<std::string>{"theirs"});
  }
  for (const std::optional<std::string>& selector : std::vector<std::optional<std::string>>{
           std::nullopt, "", "main", " " + id, id + "a", "-" + id, "\u00b2"}) {
    EXPECT_EQ(owner_view(selector).selected_admin_id(), pyjson::Json("main"));
    UserListArgs a;
    a.view_as_admin = selector;
    EXPECT_EQ(listed(a), std::vector<std::string>{"mine"});
  }
  // A number that names no sub-admin: nobody, the number still selected.
  EXPECT_EQ(owner_view("999").selected_admin_id(), pyjson::Json(999));
  EXPECT_TRUE(listed(args_of({{"view_as_admin", "999"}})).empty());
  OwnerView huge = owner_view("000123456789012345678901234567890");
  EXPECT_EQ(huge.selected_admin_id(), pyjson::Json("123456789012345678901234567890"));
  EXPECT_TRUE(listed(args_of({{"view_as_admin", "123456789012345678901234567890"}})).empty());
}

TEST_P(UserListQueryTest, PagesOfTwentyHighestIdFirst) {
  std::vector<core::User> rows;
  for (int i = 1; i <= 45; ++i) rows.push_back(named("u" + std::to_string(i)));
  add(rows);
  db::UnitOfWork uow(database());
  UserQuery query = owner_users(engine(), OwnerView{});

  UserPage second = page_users(uow, query, 2);
  ASSERT_EQ(second.items.size(), 20u);
  EXPECT_EQ(second.items.front().username, "u25");
  EXPECT_EQ(second.items.back().username, "u6");
  EXPECT_EQ(second.total, 45);

  UserPage third = page_users(uow, query, 3);
  ASSERT_EQ(third.items.size(), 5u);
  EXPECT_EQ(third.items.front().username, "u5");
  EXPECT_EQ(third.items.back().username, "u1");

  for (int64_t asked : {0, -3}) {
    UserPage p = page_users(uow, query, asked);
    EXPECT_EQ(p.page, 1);
    EXPECT_EQ(p.items.front().username, "u45");
  }
  for (int64_t past : {int64_t{4}, INT64_MAX}) {
    UserPage p = page_users(uow, query, past);
    EXPECT_EQ(p.page, past);
    EXPECT_TRUE(p.items.empty());
    EXPECT_EQ(p.total, 45);
    EXPECT_TRUE(p.has_prev());
    EXPECT_FALSE(p.has_next());
  }
  // The base count ignores the filters that the page's total honours.
  EXPECT_EQ(count_users(uow, query), 45);
  add_search_filter(query, "u4");
  EXPECT_EQ(page_users(uow, query, 1).total, 7);  // u4, u40 .. u45
}

// Both counts of one pass agree with two separate counts, for the main admin's users and a
// sub-admin's, with nothing added, one filter, several, and a filter nobody passes.
TEST_P(UserListQueryTest, BaseAndFilteredCountsInOnePass) {
  const int64_t seller = add_sub_admin("seller");
  const std::string seller_id = std::to_string(seller);
  const std::string nobody_id = std::to_string(seller + 1);
  std::vector<core::User> rows;
  for (int i = 1; i <= 30; ++i) {
    core::User u = named("c" + std::to_string(i));
    if (i % 3 == 0) u.sub_admin_id = seller;
    if (i % 2 == 0) u.enable_l2tp = true;
    if (i % 5 == 0) u.notes = "shop";
    rows.push_back(u);
  }
  add(rows);
  db::UnitOfWork uow(database());
  struct Case {
    UserListArgs args;
    int64_t all, matching;
  };
  const Case cases[] = {
      {args_of({}), 20, 20},
      {args_of({{"protocol", "l2tp"}}), 20, 10},
      {args_of({{"protocol", "l2tp"}, {"search", "SHOP"}}), 20, 2},  // c10, c20
      {args_of({{"search", "nobody"}}), 20, 0},
      {args_of({{"view_as_admin", seller_id}}), 10, 10},
      {args_of({{"view_as_admin", seller_id}, {"protocol", "l2tp"}}), 10, 5},
      {args_of({{"view_as_admin", nobody_id}, {"protocol", "l2tp"}}), 0, 0},
  };
  for (const Case& c : cases) {
    UserQuery base = owner_users(engine(), owner_view(c.args.view_as_admin));
    CountedUserPage counted = counted_list_page(uow, base, c.args);
    EXPECT_EQ(counted.base_total, c.all) << c.args.search << c.args.protocol;
    EXPECT_EQ(counted.page.total, c.matching) << c.args.search << c.args.protocol;
    UserQuery filtered = base;
    add_list_filters(filtered, c.args);
    EXPECT_EQ(counted.page.total, count_users(uow, filtered));
    EXPECT_EQ(counted.page.items.size(), static_cast<size_t>(std::min<int64_t>(c.matching, 20)));
  }
}

// The counts are kept between pages while nothing changed, and follow every write: the panel's
// own at once, another process's at once on SQLite (its files change) and within the kept
// counts' age on PostgreSQL. The first connection of each page makes the log again, which
// changes nothing.
TEST_P(UserListQueryTest, KeptCountsFollowEveryWrite) {
  using Counts = std::pair<int64_t, int64_t>;
  timeutil::use_manual_clock(timeutil::now());
  add({named("k1"), named("k2"), named("k3")});
  auto counts = [&](const UserListArgs& args) {
    db::UnitOfWork uow(database());
    CountedUserPage counted =
        counted_list_page(uow, owner_users(engine(), owner_view(std::nullopt)), args);
    return std::pair{counted.base_total, counted.page.total};
  };
  const UserListArgs all = args_of({}), search = args_of({{"search", "k2"}});
  EXPECT_EQ(counts(all), Counts(3, 3));
  EXPECT_EQ(counts(search), Counts(3, 1));
  EXPECT_EQ(counts(all), Counts(3, 3));
  add({named("k22")});
  EXPECT_EQ(counts(all), Counts(4, 4));
  EXPECT_EQ(counts(search), Counts(4, 2));
  const std::uint64_t commits = database().commits();
  {
    db::UnitOfWork uow(database());
    uow.raw() << "DELETE FROM \"user\" WHERE username = 'k1'";
  }
  ASSERT_EQ(database().commits(), commits);
  if (engine() == db::Engine::postgres) {
    EXPECT_EQ(counts(all), Counts(4, 4));
    timeutil::advance(ListCountsCache::MAX_AGE + 1);
  }
  EXPECT_EQ(counts(all), Counts(3, 3));
  EXPECT_EQ(counts(search), Counts(3, 2));
  timeutil::use_system_clock();
}

TARVO_ON_BOTH_ENGINES(UserListQueryTest);

}  // namespace
}  // namespace tarvo::web
