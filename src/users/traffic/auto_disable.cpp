#include "users/traffic/auto_disable.hpp"

#include "base/timeutil.hpp"
#include "users/display_filters.hpp"
#include "users/status_cache.hpp"
#include "users/sub_admins/rules.hpp"
#include "users/traffic/tick_commit.hpp"

namespace tarvo::traffic {

namespace {

constexpr const char* kDataLimit = "DATA_LIMIT_EXCEEDED";
constexpr const char* kExpired = "EXPIRED";
constexpr const char* kConnectionLimit = "CONNECTION_LIMIT";
constexpr const char* kConnectionLimitPenalty = "CONNECTION_LIMIT_PENALTY";
constexpr const char* kSubAdminQuota = "SUB_ADMIN_QUOTA";

constexpr double kMegabyte = 1048576.0;
constexpr double kGigabyte = 1073741824.0;

// "MB" exactly is megabytes; every other unit (lower case, empty, none) gigabytes.
double limit_bytes_of(const TickUser& user) {
  double unit = user.data_limit_unit == "MB" ? kMegabyte : kGigabyte;
  return *user.data_limit * unit;
}

// Both counters, nulls as 0. Exact: a long double holds any sum of two 64-bit integers.
long double total_usage_of(const TickUser& user) {
  return static_cast<long double>(user.download_bytes.value_or(0)) +
         static_cast<long double>(user.upload_bytes.value_or(0));
}

const core::SubAdmin* sub_admin_of(const TickContext& ctx, const TickUser& user) {
  if (user.sub_admin_id.value_or(0) == 0) return nullptr;
  auto it = ctx.sub_admin_map.find(*user.sub_admin_id);
  return it == ctx.sub_admin_map.end() ? nullptr : &it->second;
}

void feed_sub_admin_usage(TickContext& ctx, const UserTick& ut) {
  if (ut.user_total_rx_delta <= 0 && ut.user_total_tx_delta <= 0) return;
  const core::SubAdmin* admin = sub_admin_of(ctx, *ut.user);
  if (!admin) return;
  ResellerAggregate& agg = ctx.reseller_aggregator[admin->id];
  agg.rx = saturating_add(agg.rx, ut.user_total_rx_delta);
  agg.tx = saturating_add(agg.tx, ut.user_total_tx_delta);
  agg.obj = &ctx.sub_admin_map.at(admin->id);
}

// The reason on the row and its audit record (stored by the tick's commit with the reason). A
// connected user's disable follows the commit: it gets a far-off end when the row has none. An
// offline one keeps its end as it is, none included: a user held with no end stored is still on
// the servers, and the held-user sweep takes it off and stores the end.
void record_reason(TickContext& ctx, TickUser& user, const std::string& reason, bool connected) {
  std::optional<std::string> old_reason_value = user.disable_reason;
  user.disable_reason = reason;
  ctx.user_row_writes.set(user, "disable_reason", reason);
  log_tick_user_action(ctx, user.username, "AUTO_DISABLE", auto_disable_details(user, reason),
                       {.old_value = old_reason_value, .new_value = reason});
  if (connected && !user.disabled_until && reason != kConnectionLimit) {
    user.disabled_until = timeutil::add_days(timeutil::now_local(), AUTO_DISABLE_DAYS);
    ctx.user_row_writes.set(user, "disabled_until", *user.disabled_until);
  }
  ctx.users_changed_in_db.insert(user.username);
}

}  // namespace

std::string auto_disable_details(const TickUser& user, const std::string& reason) {
  if (reason == kDataLimit)
    return "User disabled due to DATA_LIMIT_EXCEEDED. Usage: " +
           users::format_bytes(static_cast<double>(total_usage_of(user))) +
           ", Limit: " + users::format_bytes(limit_bytes_of(user));
  if (reason == kExpired)
    return "User disabled due to EXPIRED. Expiry date: " +
           timeutil::strftime(*user.expiry_date, timeutil::FMT_DATE);
  if (reason == kSubAdminQuota) return "User disabled due to Sub-Admin quota exceeded";
  return "User disabled due to " + reason;
}

std::optional<std::string> hold_reason(const TickUser& user, const core::SubAdmin* owner,
                                       const timeutil::DateTime& now) {
  if (user.data_limit && *user.data_limit != 0 &&
      total_usage_of(user) >= static_cast<long double>(limit_bytes_of(user)))
    return kDataLimit;
  if (user.expiry_date && *user.expiry_date <= now) return kExpired;
  // The owner's hold takes no user off for a reason of its own (switched off by hand, say): the
  // user keeps it, so the end of the hold does not bring it back. The reason of the hold that
  // marked the user (its owner's wallet, expiry or switch-off) says more than the flag: it stays.
  if (owner && owner->quota_exceeded && users::sub_admin_hold_may_mark(user.disable_reason)) {
    if (user.disable_reason && !user.disable_reason->empty()) return *user.disable_reason;
    return kSubAdminQuota;
  }
  return std::nullopt;
}

std::optional<std::string> auto_disable_reason(const TickContext& ctx, const TickUser& user) {
  // A running connection-limit ban stands before every other test.
  if (user.disabled_until && *user.disabled_until > ctx.current_time) {
    const std::string old_reason = user.disable_reason.value_or("");
    if (old_reason == kConnectionLimit || old_reason == kConnectionLimitPenalty)
      return kConnectionLimit;
  }
  return hold_reason(user, sub_admin_of(ctx, user), ctx.current_time);
}

bool auto_disable_user(TickContext& ctx, UserTick& ut) {
  feed_sub_admin_usage(ctx, ut);
  if (ut.user_needs_db_update) ctx.users_changed_in_db.insert(ut.username);

  std::optional<std::string> reason = auto_disable_reason(ctx, *ut.user);
  if (!reason) {
    // A user stored disabled keeps no session, whatever let it back in (a credential file that
    // did not take its removal, say): every session seen, idle ones too, is ended again.
    if (ut.user->disabled_until && *ut.user->disabled_until > ctx.current_time &&
        !ut.active_sessions.empty()) {
      ctx.async_tasks.push_back(cut_disabled_user_task(ut.username));
    }
    return false;
  }

  const bool connected = ut.active_count > 0;
  if (ut.user->disable_reason != *reason) record_reason(ctx, *ut.user, *reason, connected);
  if (connected) {
    ctx.async_tasks.push_back(disable_user_task(ut.username, Json(*reason)));
  } else {
    users::set_user_live_status(ut.username, {.active = 0, .last_update = timeutil::now()});
  }
  return true;
}

}  // namespace tarvo::traffic
