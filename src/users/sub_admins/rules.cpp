#include "users/sub_admins/rules.hpp"

#include <algorithm>

namespace tarvo::users {

namespace {

template <std::size_t N>
std::string reasons_in(const std::array<std::string_view, N>& reasons, db::Params& params,
                       const std::string& prefix) {
  std::string list;
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    std::string name = prefix + std::to_string(i);
    list += (i ? ", :" : "(:") + name;
    params.emplace_back(name, std::string(reasons[i]));
  }
  return list + ")";
}

}  // namespace

std::string reenable_reasons_in(db::Params& params, const std::string& prefix) {
  return reasons_in(SUB_ADMIN_REENABLE_REASONS, params, prefix);
}

bool sub_admin_hold_may_mark(const std::optional<std::string>& reason) {
  if (!reason || reason->empty()) return true;
  return std::find(SUB_ADMIN_REENABLE_REASONS.begin(), SUB_ADMIN_REENABLE_REASONS.end(), *reason) !=
         SUB_ADMIN_REENABLE_REASONS.end();
}

std::string sub_admin_hold_markable_sql(db::Params& params, const std::string& prefix) {
  params.emplace_back(prefix + "_none", std::string());
  return "(disable_reason IS NULL OR disable_reason = :" + prefix + "_none OR disable_reason IN " +
         reasons_in(SUB_ADMIN_REENABLE_REASONS, params, prefix) + ")";
}

std::optional<std::string> operator_disable_reason(const std::optional<std::string>& stored) {
  if (!stored || stored->empty() || !sub_admin_hold_may_mark(stored)) return std::nullopt;
  return "GENERAL_DISABLE";
}

bool sub_admin_cap_may_mark(const std::optional<std::string>& reason) {
  return sub_admin_hold_may_mark(reason) || reason == SUB_ADMIN_LIMIT_REASON;
}

std::optional<std::string_view> sub_admin_limit_breach(const core::SubAdmin& sub_admin,
                                                       const timeutil::DateTime& now) {
  if (sub_admin.expiry_date && *sub_admin.expiry_date < now) return "SUB_ADMIN_EXPIRED";
  if (sub_admin.allocation_mode == "credit") {
    if (sub_admin.wallet_balance && *sub_admin.wallet_balance <= 0) return "SUB_ADMIN_NO_BALANCE";
    return std::nullopt;
  }
  if (!sub_admin.total_usage_quota_gb) return std::nullopt;
  double used = static_cast<double>(sub_admin.total_data_used_bytes.value_or(0));
  if (used >= *sub_admin.total_usage_quota_gb * static_cast<double>(BYTES_PER_GB))
    return "SUB_ADMIN_QUOTA";
  return std::nullopt;
}

bool sub_admin_within_limits(const core::SubAdmin& sub_admin) {
  return !sub_admin_limit_breach(sub_admin, timeutil::now_local());
}

bool sub_admin_can_serve(const core::SubAdmin& sub_admin) {
  if (!sub_admin.is_active) return false;
  if (sub_admin.quota_exceeded) return false;
  return sub_admin_within_limits(sub_admin);
}

bool user_over_own_data_limit(const core::User& user) {
  if (!user.data_limit || *user.data_limit == 0) return false;
  double unit = static_cast<double>(user.data_limit_unit == "MB" ? BYTES_PER_MB : BYTES_PER_GB);
  double used = static_cast<double>(user.download_bytes.value_or(0)) +
                static_cast<double>(user.upload_bytes.value_or(0));
  return used >= *user.data_limit * unit;
}

int64_t sub_admin_pending_reenable_count(db::UnitOfWork& uow, int64_t sub_admin_id) {
  db::Params params{{"now", timeutil::now_local()}};
  std::string reasons = reenable_reasons_in(params);
  return core::count_users_of(
      uow, sub_admin_id,
      "AND disable_reason IN " + reasons + " AND (expiry_date IS NULL OR expiry_date > :now)",
      params);
}

}  // namespace tarvo::users
