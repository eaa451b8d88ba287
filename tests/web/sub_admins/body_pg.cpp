// A sub-admin's amounts and name over the REST API on both engines over loopback: NaN, the
// infinities, booleans, a negative price and a quota past its column refused on creation and on
// edit alike with nothing stored, the name trimmed and held to 1 to 80 characters, finite values
// up to the columns' bounds stored, and a value that is no number, stored by an older panel,
// answered as null in every JSON reply that carries it (so a strict parser reads each of them)
// and logged once.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/sub_admin_api_fixture.hpp"
#include "users/sub_admins/shown_amounts.hpp"

namespace tarvo::app {
namespace body_pg {
namespace {

using nlohmann::json;
using testing::RouteReply;

constexpr double kInf = std::numeric_limits<double>::infinity();

class SubAdminBodyTest : public testing::SubAdminApiTest {
 protected:
  RouteReply create(const std::string& body) { return api("POST", "/api/v1/sub_admins", body); }
  RouteReply edit(int64_t id, const std::string& body) {
    return api("PUT", "/api/v1/sub_admins/" + std::to_string(id), body);
  }
  int64_t sub_admin_count() {
    db::UnitOfWork uow(database());
    return core::sub_admins().count(uow);
  }
  // How many lines of the panel's log hold `text`.
  size_t log_lines_with(const std::string& text) {
    const std::string log = panel_log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
};

TEST_P(SubAdminBodyTest, ValuesOutOfTheirKindAreRefusedOnCreationAndEditWithNothingStored) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.allocation_mode = "credit";
    s.price_per_gb = 1500;
    s.wallet_balance = 100;
    s.total_usage_quota_gb = 10;
  });
  const auto before = row_values("sub_admin", shop);
  const std::string long_name = "\"" + std::string(81, 'n') + "\"";
  struct Case {
    const char* name;
    std::string member;   // "<key>": <value>
    std::string message;  // on edit, and on creation unless `on_creation` says otherwise
    std::string on_creation = "";
  };
  const std::string balance = "wallet_balance must be a number";
  const std::string price = "price_per_gb must be a number of 0 or more";
  const std::string quota = "total_usage_quota_gb must be a positive number (e.g. 10 or 0.5).";
  const std::string name = "username must be a name of 1 to 80 characters";
  const Case cases[] = {
      {"NaN in text", R"("wallet_balance": "NaN")", balance},
      {"nan in lower case", R"("wallet_balance": "nan")", balance},
      {"minus infinity in text", R"("wallet_balance": "-Infinity")", balance},
      {"inf in upper case", R"("wallet_balance": " INF ")", balance},
      {"the NaN token", R"("wallet_balance": NaN)", balance},
      {"the -Infinity token", R"("wallet_balance": -Infinity)", balance},
      {"a number past the double range", R"("wallet_balance": 1e999)", balance},
      {"text past the double range", R"("wallet_balance": "-1e309")", balance},
      {"true for the balance", R"("wallet_balance": true)", balance},
      {"false for the balance", R"("wallet_balance": false)", balance},
      {"an empty list for the balance", R"("wallet_balance": [])", balance},
      {"blanks for the balance", R"("wallet_balance": "  ")", balance},
      {"infinity for the price", R"("price_per_gb": "Infinity")", price},
      {"the Infinity token for the price", R"("price_per_gb": Infinity)", price},
      {"a negative price", R"("price_per_gb": -1)", price},
      {"a negative price in text", R"("price_per_gb": " -0.01 ")", price},
      {"true for the price", R"("price_per_gb": true)", price},
      {"NaN for the quota", R"("total_usage_quota_gb": "NaN")", quota},
      {"infinity for the quota", R"("total_usage_quota_gb": "inf")", quota},
      {"the Infinity token for the quota", R"("total_usage_quota_gb": Infinity)", quota},
      {"true for the quota", R"("total_usage_quota_gb": true)", quota},
      {"a quota past NUMERIC(14, 2)", R"("total_usage_quota_gb": 1000000000000)",
       "total_usage_quota_gb must be at most 999999999999.99."},
      {"a quota past it in text", R"("total_usage_quota_gb": "1000000000000.00")",
       "total_usage_quota_gb must be at most 999999999999.99."},
      {"an empty name", R"("username": "")", name, "Username and password are required."},
      {"a name of blanks", R"("username": " \t ")", name, "Username and password are required."},
      {"a name of 81", R"("username": )" + long_name, name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply created = create(R"({"username": "new", "password": "pw", )" + c.member + "}");
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.json, json({{"success", false},
                                  {"message", c.on_creation.empty() ? c.message : c.on_creation}}));
    RouteReply edited = edit(shop, "{" + c.member + R"(, "notes": "changed"})");
    EXPECT_EQ(edited.status, 400);
    EXPECT_EQ(edited.json, json({{"success", false}, {"message", c.message}}));
  }
  EXPECT_EQ(sub_admin_count(), 1);
  EXPECT_EQ(row_values("sub_admin", shop), before);
  EXPECT_TRUE(actions_of("shop").empty());
  EXPECT_TRUE(actions_of("new").empty());
}

TEST_P(SubAdminBodyTest, FiniteAmountsUpToTheColumnsAndTrimmedNamesAreStored) {
  RouteReply created = create(R"({"username": "  new\t", "password": "pw",
      "price_per_gb": " 12.5 ", "wallet_balance": -1e308,
      "total_usage_quota_gb": "999999999999.99"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const core::SubAdmin row = stored("new").value();
  EXPECT_EQ(row.price_per_gb, 12.5);
  EXPECT_EQ(row.wallet_balance, -1e308);
  EXPECT_EQ(row.total_usage_quota_gb, 999999999999.99);
  EXPECT_EQ(created.json["sub_admin"]["username"], "new");
  EXPECT_EQ(created.json["sub_admin"]["total_usage_quota_gb"], 999999999999.99);
  // A name that another holds once trimmed is taken.
  EXPECT_EQ(create(R"({"username": " new ", "password": "pw"})").status, 409);

  // Eighty characters of any script fit; digits of any script spell an amount; 0 and null are
  // a price of 0.
  const std::string persian_80 = [] {
    std::string text;
    for (int i = 0; i < 80; ++i) text += "ن";
    return text;
  }();
  RouteReply edited = edit(row.id, R"({"username": " )" + persian_80 + R"( ",
      "price_per_gb": 0, "wallet_balance": "۱۲.۵", "total_usage_quota_gb": 0.5})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  const core::SubAdmin after = stored(row.id);
  EXPECT_EQ(after.username, persian_80);
  EXPECT_EQ(after.price_per_gb, 0.0);
  EXPECT_EQ(after.wallet_balance, 12.5);
  EXPECT_EQ(after.total_usage_quota_gb, 0.5);
  EXPECT_EQ(edit(row.id, R"({"price_per_gb": null, "wallet_balance": ""})").status, 200);
  EXPECT_EQ(stored(row.id).price_per_gb, 0.0);
  EXPECT_EQ(stored(row.id).wallet_balance, 0.0);
}

TEST_P(SubAdminBodyTest, AStoredValueThatIsNoNumberIsAnsweredAsNullAndLoggedOnce) {
  // Written before the readings refused them. SQLite keeps the infinities but turns NaN into
  // NULL; PostgreSQL's NUMERIC(14, 2) keeps NaN but no infinity.
  const bool sqlite = engine() == db::Engine::sqlite;
  users::reset_shown_amount_reports_for_tests();
  const int64_t old = sub_admin("old", [&](core::SubAdmin& s) {
    s.allocation_mode = "credit";
    s.price_per_gb = kInf;
    s.wallet_balance = -kInf;
    s.total_usage_quota_gb = sqlite ? kInf : std::nan("");
  });
  ASSERT_TRUE(std::isinf(*stored(old).price_per_gb));
  ASSERT_TRUE(std::isinf(*stored(old).wallet_balance));
  ASSERT_FALSE(std::isfinite(*stored(old).total_usage_quota_gb));
  const std::string id = std::to_string(old);

  const auto expect_nulls = [](const RouteReply& reply, const json& record) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(json::accept(reply.body)) << reply.body;
    ASSERT_TRUE(record.is_object()) << reply.body;
    for (const char* key : {"price_per_gb", "wallet_balance", "total_usage_quota_gb"})
      EXPECT_EQ(record.value(key, json("absent")), nullptr) << key;
  };
  for (int round = 0; round < 2; ++round) {
    RouteReply list = api("GET", "/api/v1/sub_admins");
    expect_nulls(list, list.json["sub_admins"][0]);
    RouteReply one = api("GET", "/api/v1/sub_admins/" + id);
    expect_nulls(one, one.json["sub_admin"]);
  }
  // The sub-admin's own figures in its dashboard's live answer.
  RouteReply figures = call("GET", "/get_dashboard_stats", seller(old, "old"));
  EXPECT_TRUE(json::accept(figures.body)) << figures.body;
  EXPECT_EQ(figures.json["sub_admin_stats"]["balance"], nullptr);
  EXPECT_EQ(figures.json["sub_admin_stats"]["price"], nullptr);
  EXPECT_EQ(figures.json["sub_admin_stats"]["max_gb"], nullptr);
  // The cards, on the page and in the list that refreshes them, and the edit page show no
  // "inf"; the edit page keeps the fields empty.
  RouteReply management = call("GET", "/sub_admins_management", admin());
  EXPECT_EQ(management.status, 200);
  EXPECT_EQ(management.body.find("inf TOMAN"), std::string::npos);
  RouteReply cards = call("GET", "/api_sub_admins_list", admin());
  EXPECT_TRUE(json::accept(cards.body)) << cards.body;
  EXPECT_NE(cards.json.value("html", "").find("0 TOMAN"), std::string::npos) << cards.body;
  EXPECT_EQ(cards.json.value("html", "").find("inf"), std::string::npos);
  RouteReply page = call("GET", "/edit_sub_admin/" + id, admin());
  EXPECT_NE(page.body.find(R"(name="price_per_gb" value="")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(name="wallet_balance" value="")"), std::string::npos);

  EXPECT_EQ(log_lines_with("Sub-admin " + id + " holds inf in price_per_gb"), 1u) << panel_log();
  EXPECT_EQ(log_lines_with("Sub-admin " + id + " holds -inf in wallet_balance"), 1u);
  EXPECT_EQ(log_lines_with("Sub-admin " + id + " holds " + (sqlite ? "inf" : "nan") +
                           " in total_usage_quota_gb"),
            1u);

  // Set again, the values are answered as they are.
  ASSERT_EQ(
      edit(old, R"({"price_per_gb": 2, "wallet_balance": 3, "total_usage_quota_gb": 4})").status,
      200);
  RouteReply again = api("GET", "/api/v1/sub_admins/" + id);
  EXPECT_EQ(again.json["sub_admin"]["price_per_gb"], 2.0);
  EXPECT_EQ(again.json["sub_admin"]["wallet_balance"], 3.0);
  EXPECT_EQ(again.json["sub_admin"]["total_usage_quota_gb"], 4.0);
}

TARVO_ON_BOTH_ENGINES(SubAdminBodyTest);

}  // namespace
}  // namespace body_pg
}  // namespace tarvo::app
