// The status tests on a user row, the 41-key user data record, the online status cache it reads
// and the "bytes_to_mb" filter, under the manual clock.
#include "users/data_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "users/status.hpp"
#include "users/status_cache.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;
using timeutil::DateTime;

class UserRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::set_process_timezone();
    timeutil::use_manual_clock(1710923400.25);  // 2024-03-20 12:00:00.25 in Tehran
    now_ = timeutil::now_local();
  }
  void TearDown() override { timeutil::use_system_clock(); }
  DateTime in(double seconds) const { return timeutil::add_seconds(now_, seconds); }

  DateTime now_;
};

TEST_F(UserRecordTest, ActiveExpiredAndLimitedAgreeBetweenTestAndRecord) {
  struct Case {
    const char* what;
    std::function<void(core::User&, const DateTime& now)> set;
    bool active;
    bool expired;
    bool limited;
  };
  const Case cases[] = {
      {"nothing set", [](core::User&, const DateTime&) {}, true, false, false},
      {"disabled a minute ahead",
       [](core::User& u, const DateTime& now) {
         u.disabled_until = timeutil::add_seconds(now, 60);
       },
       false, false, false},
      {"disabled a minute ago",
       [](core::User& u, const DateTime& now) {
         u.disabled_until = timeutil::add_seconds(now, -60);
       },
       true, false, false},
      {"expiry now", [](core::User& u, const DateTime& now) { u.expiry_date = now; }, false, true,
       false},
      {"expiry a microsecond ahead",
       [](core::User& u, const DateTime& now) {
         u.expiry_date = timeutil::add_microseconds(now, 1);
       },
       true, false, false},
      {"1 MB used up in two halves",
       [](core::User& u, const DateTime&) {
         u.data_limit = 1, u.data_limit_unit = "MB", u.download_bytes = 524288,
         u.upload_bytes = 524288;
       },
       false, false, true},
      {"1 MB less one byte",
       [](core::User& u, const DateTime&) {
         u.data_limit = 1, u.data_limit_unit = "MB", u.download_bytes = 1048575;
       },
       true, false, false},
      {"0.5 GB less one byte",
       [](core::User& u, const DateTime&) { u.data_limit = 0.5, u.upload_bytes = 536870911; }, true,
       false, false},
      {"0.5 GB reached",
       [](core::User& u, const DateTime&) { u.data_limit = 0.5, u.upload_bytes = 536870912; },
       false, false, true},
      {"lower-case mb counts as GB",
       [](core::User& u, const DateTime&) {
         u.data_limit = 1, u.data_limit_unit = "mb", u.download_bytes = 1048576;
       },
       true, false, false},
      {"null unit counts as GB",
       [](core::User& u, const DateTime&) {
         u.data_limit = 1, u.data_limit_unit = std::nullopt, u.download_bytes = 1073741824;
       },
       false, false, true},
      {"1.1 GB, just under and a null counter",
       [](core::User& u, const DateTime&) {
         u.data_limit = 1.1, u.download_bytes = std::nullopt, u.upload_bytes = 1181116006;
       },
       true, false, false},
      {"1.1 GB reached",
       [](core::User& u, const DateTime&) { u.data_limit = 1.1, u.upload_bytes = 1181116007; },
       false, false, true},
      {"zero limit is none",
       [](core::User& u, const DateTime&) { u.data_limit = 0, u.download_bytes = 1LL << 50; }, true,
       false, false},
      {"null limit is none", [](core::User& u, const DateTime&) { u.download_bytes = 1LL << 50; },
       true, false, false},
  };
  for (const Case& c : cases) {
    core::User user;
    user.username = "alice";
    c.set(user, now_);
    EXPECT_EQ(is_user_active(user), c.active) << c.what;
    Json record = get_user_data_dict(user);
    EXPECT_EQ(record["is_active"], c.active) << c.what;
    EXPECT_EQ(record["is_expired"], c.expired) << c.what;
    EXPECT_EQ(record["is_data_limited"], c.limited) << c.what;
  }
}

TEST_F(UserRecordTest, FullRecordInItsOrder) {
  core::User user;
  user.username = "alice";
  user.sub_admin_id = 7;
  user.max_clients = 2;
  user.download_bytes = 100;
  user.upload_bytes = 23;
  user.data_limit = 1.5;
  user.activation_type = "flexible_days";
  user.pending_activation_days = 30;
  user.first_connection_at = DateTime{2025, 3, 1, 14, 30, 5, 0};
  user.last_connection_at = DateTime{2025, 3, 1, 14, 30, 5, 250};
  user.expiry_date = DateTime{2025, 3, 1, 14, 30, 0, 0};
  user.notes = "vip";
  user.disable_reason = "MANUAL";
  user.token_salt = "s4lt";
  user.enable_l2tp = true;
  user.l2tp_password = "l2pw";
  user.enable_cisco = true;
  user.cisco_password = "cpw";
  user.wg1_private_key = "PRIVATE-KEY";
  user.wg1_public_key = "PUBLIC-KEY";
  user.wg1_ip = "10.8.0.5/32";
  user.allowed_wg_instances = R"(["wg2"])";
  user.enable_singbox = true;
  user.singbox_uuid = "u-u-i-d";
  user.singbox_password = "sbpw";
  user.allowed_singbox_inbounds = R"(["in-1", "in-2"])";
  set_user_live_status("alice", {.active = 3, .last_update = 1710923400.0});

  EXPECT_EQ(
      pyjson::dumps(get_user_data_dict(user)),
      R"({"username": "alice", "sub_admin_id": 7, "active": 3, "active_connections": 3, )"
      R"("max_clients": 2, "download_bytes": 100, "bytes_received": 100, "upload_bytes": 23, )"
      R"("bytes_sent": 23, "total_traffic": 123, "total_traffic_bytes": 123, )"
      R"("data_limit": 1.5, "data_limit_unit": "GB", "activation_type": "flexible_days", )"
      R"("first_connection_at": "2025-03-01T14:30:05", )"
      R"("first_connection_at_iso": "2025-03-01T14:30:05", )"
      R"("last_connection_at": "2025-03-01T14:30:05.000250", )"
      R"("last_connection_at_iso": "2025-03-01T14:30:05.000250", )"
      R"("expiry_date": "2025-03-01", "expiry_date_display": "2025-03-01", )"
      R"("pending_activation_days": 30, "is_active": true, "is_expired": false, )"
      R"("is_data_limited": false, "notes": "vip", "disable_reason": "MANUAL", )"
      R"("token_salt": "s4lt", "enable_openvpn": true, "enable_l2tp": true, )"
      R"("l2tp_password": "l2pw", "enable_cisco": true, "cisco_password": "cpw", )"
      R"("enable_wg1": false, "enable_wireguard": true, "wg1_ip": "10.8.0.5/32", )"
      R"("wg1_public_key": "PUBLIC-KEY", "allowed_wg_instances": ["wg2"], )"
      R"("enable_singbox": true, "singbox_uuid": "u-u-i-d", "singbox_password": "sbpw", )"
      R"("allowed_singbox_inbounds": ["in-1", "in-2"]})");

  // A snapshot passed in is used as it is, even an empty one.
  std::map<std::string, UserLiveStatus> empty;
  EXPECT_EQ(get_user_data_dict(user, &empty)["active"], 0);
  std::map<std::string, UserLiveStatus> other{{"alice", {.active = 9, .last_update = 0}}};
  EXPECT_EQ(get_user_data_dict(user, &other)["active_connections"], 9);
}

TEST_F(UserRecordTest, EmptyRowStillGivesEveryKey) {
  core::User user;
  user.username = "nobody-in-cache";
  user.max_clients = std::nullopt;
  user.data_limit_unit = std::nullopt;
  user.activation_type = std::nullopt;
  user.download_bytes = std::nullopt;
  user.upload_bytes = std::nullopt;
  user.allowed_wg_instances = "[]";
  user.allowed_singbox_inbounds = "";
  Json record = get_user_data_dict(user);
  std::vector<std::string> keys;
  for (const auto& [key, _] : record.items()) keys.push_back(key);
  const std::vector<std::string> expected = {"username",
                                             "sub_admin_id",
                                             "active",
                                             "active_connections",
                                             "max_clients",
                                             "download_bytes",
                                             "bytes_received",
                                             "upload_bytes",
                                             "bytes_sent",
                                             "total_traffic",
                                             "total_traffic_bytes",
                                             "data_limit",
                                             "data_limit_unit",
                                             "activation_type",
                                             "first_connection_at",
                                             "first_connection_at_iso",
                                             "last_connection_at",
                                             "last_connection_at_iso",
                                             "expiry_date",
                                             "expiry_date_display",
                                             "pending_activation_days",
                                             "is_active",
                                             "is_expired",
                                             "is_data_limited",
                                             "notes",
                                             "disable_reason",
                                             "token_salt",
                                             "enable_openvpn",
                                             "enable_l2tp",
                                             "l2tp_password",
                                             "enable_cisco",
                                             "cisco_password",
                                             "enable_wg1",
                                             "enable_wireguard",
                                             "wg1_ip",
                                             "wg1_public_key",
                                             "allowed_wg_instances",
                                             "enable_singbox",
                                             "singbox_uuid",
                                             "singbox_password",
                                             "allowed_singbox_inbounds"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(record["active"], 0);
  EXPECT_EQ(record["download_bytes"], 0);
  EXPECT_EQ(record["bytes_received"], 0);
  EXPECT_EQ(record["total_traffic"], 0);
  EXPECT_TRUE(record["expiry_date"].is_null());
  EXPECT_EQ(record["expiry_date_display"], "Unlimited");
  EXPECT_TRUE(record["first_connection_at"].is_null());
  EXPECT_EQ(record["notes"], "");
  EXPECT_EQ(record["enable_wireguard"], false);
  EXPECT_EQ(record["allowed_wg_instances"], Json::array());
  EXPECT_EQ(record["allowed_singbox_inbounds"], Json::array());
  EXPECT_TRUE(record["max_clients"].is_null());
}

// A list column that is not JSON (a hand edit) is given as none: the record of the user, and of
// every other user of a list, is still made.
TEST_F(UserRecordTest, ListFieldThatIsNotJsonIsGivenAsEmpty) {
  core::User user;
  user.username = "alice";
  user.allowed_wg_instances = "[wg2";
  EXPECT_EQ(get_user_data_dict(user)["allowed_wg_instances"], Json::array());
  user.allowed_wg_instances = std::nullopt;
  user.allowed_singbox_inbounds = "{";
  EXPECT_EQ(get_user_data_dict(user)["allowed_singbox_inbounds"], Json::array());
}

TEST(BytesToMbFilter, RoundsToTwoPlacesAsPythonShowsIt) {
  const std::pair<Json, const char*> cases[] = {
      {0, "0"},         {nullptr, "0"}, {false, "0"},       {"", "0"},        {0.0, "0"},
      {1, "0.0"},       {5243, "0.01"}, {1048576, "1.0"},   {1572864, "1.5"}, {123456789, "117.74"},
      {131072, "0.12"},  // 0.125: half to even
      {393216, "0.38"}, {true, "0.0"},  {-1048576, "-1.0"},
  };
  for (const auto& [bytes, shown] : cases) {
    EXPECT_EQ(pyjson::dumps(bytes_to_mb_filter(bytes)), shown) << bytes.dump();
  }
  EXPECT_THROW(bytes_to_mb_filter("abc"), std::invalid_argument);
  EXPECT_THROW(bytes_to_mb_filter(Json::array({1})), std::invalid_argument);

  EXPECT_EQ(bytes_to_mb_text(""), "0");
  EXPECT_EQ(bytes_to_mb_text("0"), "0");
  EXPECT_EQ(bytes_to_mb_text(" 5243 "), "0.01");
  EXPECT_EQ(bytes_to_mb_text("1572864.0"), "1.5");
  EXPECT_THROW(bytes_to_mb_text("many"), std::invalid_argument);
}

}  // namespace
}  // namespace tarvo::users
