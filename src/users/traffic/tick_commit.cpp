/*
 * Writes, commits, and only then drops what a failed tick needs: an exception from a write or from
 * the commit skips both committed() calls, so put_back_uncommitted still finds the undo records.
 */
#include "users/traffic/tick_commit.hpp"

namespace tarvo::traffic {

void commit_tick_changes(TickContext& ctx, db::UnitOfWork& uow) {
  ctx.user_row_writes.write(uow);
  ctx.audit_records.write(uow);
  uow.commit();
  ctx.traffic_undo.committed();
  ctx.audit_records.committed();
}

void log_tick_user_action(TickContext& ctx, const std::string& username,
                          const std::string& action_type, const std::optional<std::string>& details,
                          const core::UserActionValues& values) {
  ctx.audit_records.add({username, action_type, details, values});
}

void put_back_uncommitted(TickContext& ctx) {
  ctx.traffic_undo.put_back();
}

}  // namespace tarvo::traffic
