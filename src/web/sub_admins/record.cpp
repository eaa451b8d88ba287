#include "web/sub_admins/record.hpp"

#include <string>

#include "base/timeutil.hpp"
#include "core/model/stored_json.hpp"
#include "db/model.hpp"
#include "users/sub_admins/rules.hpp"
#include "users/sub_admins/shown_amounts.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

template <class T>
Json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

Json decoded_list(const core::SubAdmin& sub_admin, const char* column,
                  const std::optional<std::string>& text) {
  return core::stored_json({"sub_admin", sub_admin.id, sub_admin.username, column}, text)
      .value_or(Json::array());
}

Json sub_admin_record(db::UnitOfWork& uow, const core::SubAdmin& s,
                      std::optional<int64_t> user_count, bool with_pending) {
  Json record = Json::object();
  record["id"] = s.id;
  record["username"] = s.username;
  record["is_active"] = s.is_active;
  record["expiry_date"] =
      s.expiry_date ? Json(timeutil::strftime(*s.expiry_date, "%Y-%m-%d")) : Json(nullptr);
  record["max_users_limit"] = or_null(s.max_users_limit);
  record["total_usage_quota_gb"] =
      users::shown_amount(s.id, "total_usage_quota_gb", s.total_usage_quota_gb);
  record["total_data_used_bytes"] = or_null(s.total_data_used_bytes);
  record["quota_exceeded"] = s.quota_exceeded;
  record["notes"] = or_null(s.notes);
  record["created_at"] = s.created_at ? Json(timeutil::isoformat(*s.created_at)) : Json(nullptr);
  record["user_count"] = user_count ? *user_count : core::count_users_of(uow, s.id);
  record["allowed_servers"] = decoded_list(s, "allowed_servers", s.allowed_servers);
  record["subscription_port"] = or_null(s.subscription_port);
  record["panel_port"] = or_null(s.panel_port);
  record["panel_path"] = or_null(s.panel_path);
  record["allocation_mode"] = s.allocation_mode;
  record["price_per_gb"] = users::shown_amount(s.id, "price_per_gb", s.price_per_gb);
  record["wallet_balance"] = users::shown_amount(s.id, "wallet_balance", s.wallet_balance);
  record["currency_unit"] = s.currency_unit;
  record["allow_openvpn"] = s.allow_openvpn;
  record["allow_l2tp"] = s.allow_l2tp;
  record["allow_cisco"] = s.allow_cisco;
  record["allow_wg1"] = s.allow_wg1;
  record["allowed_wg_instances"] = decoded_list(s, "allowed_wg_instances", s.allowed_wg_instances);
  record["allow_singbox"] = s.allow_singbox;
  record["allowed_singbox_inbounds"] =
      decoded_list(s, "allowed_singbox_inbounds", s.allowed_singbox_inbounds);
  if (with_pending) {
    record["reenable_pending"] = users::sub_admin_can_serve(s)
                                     ? users::sub_admin_pending_reenable_count(uow, s.id)
                                     : int64_t{0};
  }
  return record;
}

std::map<int64_t, int64_t> user_counts_by_sub_admin(db::UnitOfWork& uow) {
  std::map<int64_t, int64_t> counts;
  for (const db::Row& row : db::query(uow,
                                      "SELECT sub_admin_id, COUNT(id) AS user_count FROM \"user\" "
                                      "WHERE sub_admin_id IS NOT NULL GROUP BY sub_admin_id")) {
    if (auto id = row.integer("sub_admin_id")) counts[*id] = row.integer("user_count").value_or(0);
  }
  return counts;
}

}  // namespace tarvo::web
