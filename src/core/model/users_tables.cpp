// Declarations of the user and sub-admin tables, column by column in their stored order.
#include "core/model/users.hpp"

#include "db/column_defaults.hpp"

namespace tarvo::core {
namespace {

using T = db::ColumnType;

db::Column key() {
  return {.name = "id", .type = T::integer, .primary_key = true};
}

db::Column col(const char* name, T type, int length = 0) {
  return {.name = name, .type = type, .length = length};
}

db::Column required(db::Column c) {
  c.required = true;
  return c;
}

db::Column unique(db::Column c) {
  c.unique = true;
  return c;
}

db::Column references(db::Column c, const char* target) {
  c.references = target;
  return c;
}

}  // namespace

const db::Table& sub_admin_table() {
  static const db::Table t =
      db::with_defaults(db::Table{"sub_admin",
                                  {
                                      key(),
                                      required(unique(col("username", T::string, 80))),
                                      required(col("password_hash", T::string, 256)),
                                      required(col("is_active", T::boolean)),
                                      col("expiry_date", T::datetime),
                                      col("max_users_limit", T::integer),
                                      col("total_usage_quota_gb", T::numeric),
                                      col("total_data_used_bytes", T::big_integer),
                                      required(col("quota_exceeded", T::boolean)),
                                      col("notes", T::text),
                                      col("created_at", T::datetime),
                                      col("allowed_servers", T::text),
                                      col("subscription_port", T::integer),
                                      col("panel_port", T::integer),
                                      unique(col("panel_path", T::string, 80)),
                                      col("telegram_id", T::string, 255),
                                      required(col("allocation_mode", T::string, 20)),
                                      col("price_per_gb", T::floating),
                                      col("wallet_balance", T::floating),
                                      required(col("currency_unit", T::string, 10)),
                                      required(col("allow_openvpn", T::boolean)),
                                      required(col("allow_l2tp", T::boolean)),
                                      required(col("allow_cisco", T::boolean)),
                                      required(col("allow_wg1", T::boolean)),
                                      col("allowed_wg_instances", T::text),
                                      required(col("allow_singbox", T::boolean)),
                                      col("allowed_singbox_inbounds", T::text),
                                      col("custom_subpage_html", T::text),
                                      col("custom_subpage_script", T::text),
                                      col("calendar_system", T::string, 20),
                                      col("subpage_app_links", T::text),
                                  },
                                  {},
                                  {},
                                  {}},
                        {{"is_active", "true"},
                         {"total_data_used_bytes", "0"},
                         {"quota_exceeded", "false"},
                         {"allocation_mode", "standard"},
                         {"price_per_gb", "0.0"},
                         {"wallet_balance", "0.0"},
                         {"currency_unit", "TOMAN"},
                         {"allow_openvpn", "true"},
                         {"allow_l2tp", "true"},
                         {"allow_cisco", "true"},
                         {"allow_wg1", "true"},
                         {"allow_singbox", "true"},
                         {"calendar_system", "gregorian"},
                         {"created_at", db::ColumnDefault::now_local}});
  return t;
}

// PostgreSQL: every traffic tick rewrites the rows of the connected users. With room left in
// their pages the new versions stay there, as heap-only updates that write no index entry and
// leave the old versions for the page's own pruning rather than for a vacuum.
constexpr int kUserFillFactor = 50;

const db::Table& user_table() {
  static const db::Table t =
      db::with_defaults(db::Table{"user",
                                  {
                                      key(),
                                      required(unique(col("username", T::string, 80))),
                                      col("expiry_date", T::datetime),
                                      col("max_clients", T::integer),
                                      col("disabled_until", T::datetime),
                                      col("data_limit", T::numeric),
                                      col("data_limit_unit", T::string, 10),
                                      col("download_bytes", T::big_integer),
                                      col("upload_bytes", T::big_integer),
                                      col("last_updated", T::datetime),
                                      col("total_used_bytes", T::big_integer),
                                      col("last_session_download", T::big_integer),
                                      col("last_session_upload", T::big_integer),
                                      col("allowed_nodes", T::string, 255),
                                      col("notes", T::text),
                                      col("activation_type", T::string, 20),
                                      col("pending_activation_days", T::integer),
                                      col("first_connection_at", T::datetime),
                                      references(col("sub_admin_id", T::integer), "sub_admin.id"),
                                      col("last_connection_at", T::datetime),
                                      col("disable_reason", T::string, 50),
                                      col("token_salt", T::string, 16),
                                      required(col("enable_openvpn", T::boolean)),
                                      required(col("enable_l2tp", T::boolean)),
                                      col("l2tp_password", T::string, 50),
                                      required(col("enable_cisco", T::boolean)),
                                      col("cisco_password", T::string, 50),
                                      required(col("enable_wg1", T::boolean)),
                                      col("wg1_private_key", T::string, 100),
                                      col("wg1_public_key", T::string, 100),
                                      col("wg1_ip", T::string, 50),
                                      col("allowed_wg_instances", T::text),
                                      required(col("enable_singbox", T::boolean)),
                                      col("singbox_uuid", T::string, 36),
                                      col("singbox_password", T::string, 64),
                                      col("allowed_singbox_inbounds", T::text),
                                  },
                                  {},
                                  {
                                      {"idx_user_sub_admin_id", {"sub_admin_id"}},
                                      {"idx_user_expiry_date", {"expiry_date"}},
                                      {"idx_user_disabled_until", {"disabled_until"}},
                                      {"idx_user_data_limit", {"data_limit"}},
                                  },
                                  {},
                                  kUserFillFactor},
                        {{"max_clients", "1"},
                         {"data_limit_unit", "GB"},
                         {"download_bytes", "0"},
                         {"upload_bytes", "0"},
                         {"total_used_bytes", "0"},
                         {"last_session_download", "0"},
                         {"last_session_upload", "0"},
                         {"allowed_nodes", ""},
                         {"activation_type", "fixed_date"},
                         {"enable_openvpn", "true"},
                         {"enable_l2tp", "false"},
                         {"enable_cisco", "false"},
                         {"enable_wg1", "false"},
                         {"enable_singbox", "false"},
                         {"last_updated", db::ColumnDefault::now_local}});
  return t;
}

const db::Table& ssl_domain_table() {
  static const db::Table t =
      db::with_defaults(db::Table{"ssl_domain",
                                  {
                                      key(),
                                      required(unique(col("domain", T::string, 255))),
                                      required(col("role", T::string, 50)),
                                      references(col("sub_admin_id", T::integer), "sub_admin.id"),
                                      col("created_at", T::datetime),
                                      required(col("status", T::string, 20)),
                                      col("last_error", T::text),
                                      col("last_issued_at", T::datetime),
                                  },
                                  {},
                                  {},
                                  {}},
                        {{"role", "main_panel"},
                         {"status", "pending"},
                         {"created_at", db::ColumnDefault::now_local}});
  return t;
}

const db::Table& sub_admin_api_key_table() {
  static const db::Table t = db::with_defaults(
      db::Table{"sub_admin_api_key",
                {
                    key(),
                    required(unique(col("key", T::string, 64))),
                    col("description", T::string, 100),
                    col("created_at", T::datetime),
                    required(col("is_active", T::boolean)),
                    required(references(col("sub_admin_id", T::integer), "sub_admin.id")),
                },
                {},
                {},
                {}},
      {{"is_active", "true"}, {"created_at", db::ColumnDefault::now_local}});
  return t;
}

const db::Table& sub_admin_daily_usage_table() {
  static const db::Table t = db::with_defaults(
      db::Table{"sub_admin_daily_usage",
                {
                    key(),
                    required(references(col("sub_admin_id", T::integer), "sub_admin.id")),
                    required(col("usage_date", T::date)),
                    col("download_bytes", T::big_integer),
                    col("upload_bytes", T::big_integer),
                },
                {{"uq_sub_admin_daily_usage", {"sub_admin_id", "usage_date"}}},
                {},
                {}},
      {{"download_bytes", "0"}, {"upload_bytes", "0"}});
  return t;
}

const db::Table& user_hwid_table() {
  static const db::Table t = db::with_defaults(
      db::Table{"user_hwid",
                {
                    key(),
                    required(references(col("user_id", T::integer), "user.id")),
                    required(col("hwid", T::string, 64)),
                    col("device_os", T::string, 50),
                    col("ver_os", T::string, 50),
                    col("device_model", T::string, 100),
                    col("first_seen", T::datetime),
                    col("last_seen", T::datetime),
                },
                {{"uq_user_hwid", {"user_id", "hwid"}}},
                {},
                {}},
      {{"first_seen", db::ColumnDefault::now_local}, {"last_seen", db::ColumnDefault::now_local}});
  return t;
}

std::vector<const db::Table*> user_tables() {
  return {&ssl_domain_table(),
          &sub_admin_table(),
          &user_table(),
          &sub_admin_api_key_table(),
          &sub_admin_daily_usage_table(),
          &user_hwid_table()};
}

}  // namespace tarvo::core
