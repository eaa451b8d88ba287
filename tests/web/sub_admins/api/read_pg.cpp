// The REST API's reads of sub-admins on both engines over loopback: the 26-member record with
// every column set and with every column empty, the user counts of the list from one grouped
// query, reenable_pending on the single view only, and the refusals of both routes.
#include <gtest/gtest.h>

#include "base/timeutil.hpp"
#include "support/sub_admin_api_fixture.hpp"

namespace tarvo::app {
namespace read_pg {
namespace {

using nlohmann::json;
using testing::RouteReply;

// Turns the quota's GB into bytes for the cases on either side of the limit. The edit tests define
// the same name in an unnamed namespace of tarvo::app; the read_pg namespace keeps the two apart
// even within one translation unit.
constexpr int64_t kGB = 1073741824;

// Adds nothing to the shared fixture, but gives these tests a suite name of their own, which the
// instantiation at the end needs.
class ApiSubAdminsReadTest : public testing::SubAdminApiTest {};

// Whole records are compared for equality, so a member that is missing, renamed or added by
// mistake fails the test. The list and the single view are checked against the same expected
// records.
TEST_P(ApiSubAdminsReadTest, RecordsOfAFullAndAnEmptySubAdmin) {
  // Asked before any account exists: the answer is an empty array and a success, not null or a
  // 404.
  EXPECT_EQ(api("GET", "/api/v1/sub_admins").json,
            json({{"success", true}, {"sub_admins", json::array()}}));
  const int64_t full = sub_admin("full", [](core::SubAdmin& s) {
    // The column holds a time as well, but the record gives only the day, "2025-03-01".
    s.expiry_date = timeutil::DateTime{2025, 3, 1, 23, 59, 59, 0};
    s.max_users_limit = 50;
    s.total_usage_quota_gb = 10.5;
    s.total_data_used_bytes = 123456789;
    // Only 123456789 bytes of 10.5 GB are used, yet the flag is expected as true. A read passes on
    // the stored flag and does not work it out again.
    s.quota_exceeded = true;
    s.notes = "reseller ناصر";
    // The last number is microseconds: 600 appears as ".000600". The other account has 0 there,
    // and its time is given without a fraction.
    s.created_at = timeutil::DateTime{2024, 1, 2, 3, 4, 5, 600};
    s.allowed_servers = R"(["main_config_0", "node_config_2"])";
    s.subscription_port = 9002;
    s.panel_port = 9001;
    s.panel_path = "shop_1";
    // The Telegram id and the page below are set only so that their absence from the reply can be
    // proved further down.
    s.telegram_id = "tg-777";
    s.allocation_mode = "credit";
    s.price_per_gb = 1500.25;
    s.wallet_balance = -3.5;
    s.currency_unit = "USD";
    s.allow_openvpn = false;
    s.allow_cisco = false;
    s.allowed_wg_instances = R"(["wg2"])";
    s.allow_singbox = false;
    // An object where a list is usual is still valid JSON, and the record hands it on as it is.
    s.allowed_singbox_inbounds = R"({"odd": 1})";
    s.custom_subpage_html = "<b>page</b>";
  });
  const int64_t empty = sub_admin("empty", [](core::SubAdmin& s) {
    s.created_at = timeutil::DateTime{2024, 5, 6, 7, 8, 9, 0};
    s.allowed_servers = "";
    s.allowed_wg_instances = "[]";
  });
  user("a1", full);
  user("a2", full);
  user("mine");  // the main admin's user counts for nobody

  // The braces decide the JSON type: plain strings in braces become an array, while a pair in
  // double braces, as for "odd", becomes an object.
  const json full_record = {{"id", full},
                            {"username", "full"},
                            {"is_active", true},
                            {"expiry_date", "2025-03-01"},
                            {"max_users_limit", 50},
                            {"total_usage_quota_gb", 10.5},
                            {"total_data_used_bytes", 123456789},
                            {"quota_exceeded", true},
                            {"notes", "reseller ناصر"},
                            {"created_at", "2024-01-02T03:04:05.000600"},
                            {"user_count", 2},
                            {"allowed_servers", {"main_config_0", "node_config_2"}},
                            {"subscription_port", 9002},
                            {"panel_port", 9001},
                            {"panel_path", "shop_1"},
                            {"allocation_mode", "credit"},
                            {"price_per_gb", 1500.25},
                            {"wallet_balance", -3.5},
                            {"currency_unit", "USD"},
                            {"allow_openvpn", false},
                            {"allow_l2tp", true},
                            {"allow_cisco", false},
                            {"allow_wg1", true},
                            {"allowed_wg_instances", {"wg2"}},
                            {"allow_singbox", false},
                            {"allowed_singbox_inbounds", {{"odd", 1}}}};
  const json empty_record = {{"id", empty},
                             {"username", "empty"},
                             {"is_active", true},
                             {"expiry_date", nullptr},
                             {"max_users_limit", nullptr},
                             {"total_usage_quota_gb", nullptr},
                             {"total_data_used_bytes", 0},
                             {"quota_exceeded", false},
                             {"notes", nullptr},
                             {"created_at", "2024-05-06T07:08:09"},
                             {"user_count", 0},
                             {"allowed_servers", json::array()},
                             {"subscription_port", nullptr},
                             {"panel_port", nullptr},
                             {"panel_path", nullptr},
                             {"allocation_mode", "standard"},
                             {"price_per_gb", 0.0},
                             {"wallet_balance", 0.0},
                             {"currency_unit", "TOMAN"},
                             {"allow_openvpn", true},
                             {"allow_l2tp", true},
                             {"allow_cisco", true},
                             {"allow_wg1", true},
                             {"allowed_wg_instances", json::array()},
                             {"allow_singbox", true},
                             {"allowed_singbox_inbounds", json::array()}};
  // Guards the expected value itself: a key written twice above would collapse into one and lower
  // the count.
  ASSERT_EQ(full_record.size(), 26u);

  RouteReply list = api("GET", "/api/v1/sub_admins");
  ASSERT_EQ(list.status, 200) << list.body;
  // Arrays compare in order, so the account created first must also come first in the list.
  EXPECT_EQ(list.json, json({{"success", true}, {"sub_admins", {full_record, empty_record}}}));
  // The raw text is searched, so the value would be found under any member name.
  EXPECT_EQ(list.body.find("tg-777"), std::string::npos) << "no Telegram id";
  EXPECT_EQ(list.body.find("page"), std::string::npos) << "no page customisation";
  // Keys sorted and non-ASCII escaped, as every JSON reply.
  EXPECT_NE(list.body.find(R"("notes":"reseller \u0646\u0627\u0635\u0631")"), std::string::npos);

  // Both users of this account are on, so nobody is waiting and the count is 0. The member is
  // added to a copy, because the list's record must stay without it.
  json full_single = full_record;
  full_single["reenable_pending"] = 0;
  EXPECT_EQ(api("GET", "/api/v1/sub_admins/" + std::to_string(full)).json,
            json({{"success", true}, {"sub_admin", full_single}}));
  json empty_single = empty_record;
  empty_single["reenable_pending"] = 0;
  EXPECT_EQ(api("GET", "/api/v1/sub_admins/" + std::to_string(empty)).json,
            json({{"success", true}, {"sub_admin", empty_single}}));
}

// Five users with different reasons stay the same throughout, and only the account changes. A
// change of the count can therefore come only from the account's own state.
TEST_P(ApiSubAdminsReadTest, ReenablePendingCountsOnlyWhileTheSubAdminCanServe) {
  const auto past = timeutil::add_days(timeutil::now_local(), -1);
  const auto later = timeutil::add_days(timeutil::now_local(), 3);
  // One byte below the quota of 1 GB the account can still serve; the "over its quota" case adds
  // that byte.
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.total_usage_quota_gb = 1;
    s.total_data_used_bytes = kGB - 1;
  });
  const auto reason = [](const char* r) { return [r](core::User& u) { u.disable_reason = r; }; };
  user("q1", shop, reason("SUB_ADMIN_QUOTA"));
  user("q2", shop, [&](core::User& u) {
    u.disable_reason = "SUB_ADMIN_DISABLED";
    u.expiry_date = later;
  });
  user("gone", shop, [&](core::User& u) {
    u.disable_reason = "SUB_ADMIN_EXPIRED";
    u.expiry_date = past;  // past its own expiry: not waiting
  });
  user("manual", shop, reason("MANUAL_DISABLE"));
  user("limit", shop, reason("SUB_ADMIN_LIMIT"));
  const std::string path = "/api/v1/sub_admins/" + std::to_string(shop);
  // Only q1 and q2 are waiting. "gone" is past its own date, "manual" was switched off by hand,
  // and SUB_ADMIN_LIMIT is not among the reasons counted.
  EXPECT_EQ(api("GET", path).json["sub_admin"]["reenable_pending"], 2);
  // The user count takes in all five, whatever their state.
  EXPECT_EQ(api("GET", path).json["sub_admin"]["user_count"], 5);

  // The name labels a failure, and the function changes one copy of the row. std::function is used
  // because one of the cases captures a local date.
  struct Case {
    const char* name;
    std::function<void(core::SubAdmin&)> edit;
  };
  // Each case breaks one condition for serving and leaves the others met, so a condition dropped
  // from the count shows up under its own name.
  const Case cannot_serve[] = {
      {"inactive", [](core::SubAdmin& s) { s.is_active = false; }},
      {"held off", [](core::SubAdmin& s) { s.quota_exceeded = true; }},
      {"over its quota", [](core::SubAdmin& s) { s.total_data_used_bytes = kGB; }},
      {"expired", [&](core::SubAdmin& s) { s.expiry_date = past; }},
      {"out of credit",
       [](core::SubAdmin& s) {
         // Both lines are needed: the shop's balance is left at its default in the standard mode,
         // where it does not stop the account from serving.
         s.allocation_mode = "credit";
         s.wallet_balance = 0;
       }},
  };
  for (const Case& c : cannot_serve) {
    SCOPED_TRACE(c.name);
    core::SubAdmin row = stored(shop);
    const core::SubAdmin before = row;
    c.edit(row);
    // The row is written directly and not through the edit route, which would also disable users
    // or bring them back and so change what is being counted.
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().update(uow, row); }));
    EXPECT_EQ(api("GET", path).json["sub_admin"]["reenable_pending"], 0);
    // The row is put back after each case. Otherwise the first one would leave the account
    // inactive, and every later case would see 0 for that reason.
    core::SubAdmin back = before;
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().update(uow, back); }));
  }
  const json list = api("GET", "/api/v1/sub_admins").json;
  EXPECT_FALSE(list["sub_admins"][0].contains("reenable_pending"));
  EXPECT_EQ(list["sub_admins"][0]["user_count"], 5);
}

TEST_P(ApiSubAdminsReadTest, RefusalsOfBothRoutes) {
  const int64_t shop = sub_admin("shop");
  const std::string key = sub_admin_key(shop);
  const std::string own = "/api/v1/sub_admins/" + std::to_string(shop);
  // Both routes must refuse alike, so the same checks run on the list and on the sub-admin's own
  // record.
  for (const std::string& path : {std::string("/api/v1/sub_admins"), own}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(api("GET", path, "", "").status, 401);
    EXPECT_EQ(api("GET", path, "", "unknown").json,
              json({{"success", false}, {"message", "Invalid or inactive API key"}}));
    // This key is valid, so the answer is 403 and not 401: a sub-admin may not read even its own
    // record here.
    RouteReply refused = api("GET", path, "", key);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json, json({{"success", false}, {"message", "Permission denied"}}));
  }
  // Only one account exists, so an id 100 higher belongs to nobody.
  RouteReply missing = api("GET", "/api/v1/sub_admins/" + std::to_string(shop + 100));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, json({{"success", false}, {"message", "Sub-admin not found"}}));
  // An id that is not a plain number is answered as not found and not as a malformed request.
  EXPECT_EQ(api("GET", "/api/v1/sub_admins/abc").status, 404);
  EXPECT_EQ(api("GET", "/api/v1/sub_admins/-1").status, 404);

  // A permission list that is not JSON (a hand edit) is given as none, the rest as it is.
  core::SubAdmin row = stored(shop);
  // Names separated by commas do not parse as JSON. One bad column must not make the reads fail,
  // least of all the list, where it would hide the other accounts as well.
  row.allowed_servers = "main_config_0,node_config_1";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().update(uow, row); }));
  for (const std::string& path : {std::string("/api/v1/sub_admins"), own}) {
    RouteReply read = api("GET", path);
    EXPECT_EQ(read.status, 200) << read.body;
    // The single view has the record under "sub_admin" and the list under "sub_admins". The
    // reference points into read.json, which lives until the end of this pass of the loop.
    const json& record =
        read.json.contains("sub_admin") ? read.json["sub_admin"] : read.json["sub_admins"][0];
    EXPECT_EQ(record["allowed_servers"], json::array()) << read.body;
    EXPECT_EQ(record["username"], "shop") << read.body;
  }
}

// Without this line the suite has no instances, and none of its tests would run.
TARVO_ON_BOTH_ENGINES(ApiSubAdminsReadTest);

}  // namespace
}  // namespace read_pg
}  // namespace tarvo::app
