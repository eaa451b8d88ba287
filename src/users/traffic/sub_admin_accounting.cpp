#include "users/traffic/sub_admin_accounting.hpp"

#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "core/traffic_state.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "users/sub_admins/rules.hpp"
#include "users/traffic/tick_commit.hpp"

namespace tarvo::traffic {
namespace {

bool within_cycle_cap(int64_t bytes) {
  return bytes >= 0 && bytes <= SANE_CYCLE_CAP;
}

// The day's row gets the sums added in the database; a missing row starts with them.
void book_daily_usage(db::UnitOfWork& uow, int64_t sub_admin_id, const ResellerAggregate& stats) {
  timeutil::Date today = timeutil::today();
  std::optional<core::SubAdminDailyUsage> row = core::sub_admin_daily_usages().first(
      uow, "WHERE sub_admin_id = :s AND usage_date = :d", {{"s", sub_admin_id}, {"d", today}});
  if (!row) {
    core::SubAdminDailyUsage fresh;
    fresh.sub_admin_id = sub_admin_id;
    fresh.usage_date = today;
    fresh.download_bytes = stats.rx;
    fresh.upload_bytes = stats.tx;
    core::sub_admin_daily_usages().insert(uow, fresh);
    return;
  }
  db::execute(uow,
              "UPDATE sub_admin_daily_usage SET "
              "download_bytes = COALESCE(download_bytes, 0) + :rx, "
              "upload_bytes = COALESCE(upload_bytes, 0) + :tx WHERE id = :id",
              {{"rx", stats.rx}, {"tx", stats.tx}, {"id", row->id}});
}

// Takes the price of `delta_sum` bytes from the stored balance and reads the balance back into
// the loaded row; true when it is used up.
bool charge_wallet(db::UnitOfWork& uow, core::SubAdmin& admin, int64_t delta_sum) {
  double cost = static_cast<double>(delta_sum) / static_cast<double>(users::BYTES_PER_GB) *
                *admin.price_per_gb;
  db::execute(uow, "UPDATE sub_admin SET wallet_balance = wallet_balance - :cost WHERE id = :id",
              {{"cost", cost}, {"id", admin.id}});
  std::optional<core::SubAdmin> stored = core::sub_admins().get(uow, admin.id);
  admin.wallet_balance = stored ? stored->wallet_balance : std::nullopt;
  return admin.wallet_balance.value_or(0) <= 0;
}

bool quota_reached(const core::SubAdmin& admin) {
  if (!admin.total_usage_quota_gb || *admin.total_usage_quota_gb == 0) return false;
  return static_cast<double>(admin.total_data_used_bytes.value_or(0)) >=
         *admin.total_usage_quota_gb * static_cast<double>(users::BYTES_PER_GB);
}

// The sub-admin's columns the tick changed: its total grows in the database by the tick's sum
// (a recount or edit committed meanwhile keeps its effect), and the flag when it was set.
void write_sub_admin(db::UnitOfWork& uow, const core::SubAdmin& admin, int64_t delta_sum,
                     bool flagged) {
  std::string sets = "total_data_used_bytes = COALESCE(total_data_used_bytes, 0) + :delta";
  db::Params params{{"delta", delta_sum}, {"id", admin.id}};
  if (flagged) {
    sets += ", quota_exceeded = :on";
    params.emplace_back("on", true);
  }
  db::execute(uow, "UPDATE sub_admin SET " + sets + " WHERE id = :id", params);
}

// Gives the reason to the sub-admin's users that are on or already held by it (a user off for a
// reason of its own keeps it), and writes one audit record per user carrying it.
void mark_users(TickContext& ctx, db::UnitOfWork& uow, int64_t sub_admin_id,
                const std::string& reason) {
  ctx.users_changed_in_db.insert("SUB_" + std::to_string(sub_admin_id));
  db::Params params{{"r", reason}, {"owner", sub_admin_id}};
  const std::string markable = users::sub_admin_hold_markable_sql(params);
  db::execute(uow,
              "UPDATE " + db::quote_identifier("user") +
                  " SET disable_reason = :r WHERE sub_admin_id = :owner AND " + markable,
              params);
  std::vector<core::User> marked =
      core::users_of(uow, sub_admin_id, "AND disable_reason = :r ORDER BY id", {{"r", reason}});
  for (const core::User& user : marked) {
    log_tick_user_action(ctx, user.username, "AUTO_DISABLE", "User disabled due to " + reason,
                         {.old_value = std::nullopt, .new_value = reason});
  }
}

void account_sub_admin(TickContext& ctx, db::UnitOfWork& uow, const ResellerAggregate& stats) {
  core::SubAdmin& admin = *stats.obj;
  int64_t delta_sum = saturating_add(stats.rx, stats.tx);
  if (delta_sum <= 0) return;
  // An audit record of an earlier sub-admin committed: this one reads and writes anew.
  uow.begin_write();
  admin.total_data_used_bytes = saturating_add(admin.total_data_used_bytes.value_or(0), delta_sum);
  if (!within_cycle_cap(stats.rx) || !within_cycle_cap(stats.tx)) {
    log::error(
        "Unusually large/negative traffic delta for sub-admin {} (recorded as-is, matches the "
        "card): rx={}, tx={}",
        admin.id, stats.rx, stats.tx);
  }
  book_daily_usage(uow, admin.id, stats);

  std::optional<std::string> reason_sub;
  if (admin.allocation_mode == "credit" && admin.price_per_gb && *admin.price_per_gb != 0) {
    if (charge_wallet(uow, admin, delta_sum) && !admin.quota_exceeded) {
      reason_sub = "SUB_ADMIN_NO_BALANCE";
    }
  } else if (quota_reached(admin) && !admin.quota_exceeded) {
    reason_sub = "SUB_ADMIN_QUOTA";
  }
  if (reason_sub) admin.quota_exceeded = true;
  write_sub_admin(uow, admin, delta_sum, reason_sub.has_value());
  // Only a sub-admin not flagged before gets a reason: its users are marked once.
  if (reason_sub) mark_users(ctx, uow, admin.id, *reason_sub);
}

}  // namespace

void account_sub_admins(TickContext& ctx, db::UnitOfWork& uow) {
  for (const auto& [admin_id, stats] : ctx.reseller_aggregator) {
    if (stats.obj) account_sub_admin(ctx, uow, stats);
  }
}

void finish_tick_database_work(TickContext& ctx, db::UnitOfWork& uow) {
  if (!ctx.users_changed_in_db.empty() || ctx.traffic_changed || !ctx.audit_records.empty())
    commit_tick_changes(ctx, uow);
  if (ctx.state_file_needs_save) core::save_traffic_state();
  if (ctx.node_state_file_needs_save) core::save_node_traffic_state();
}

}  // namespace tarvo::traffic
