#pragma once
// Whether a sub-admin (reseller) may keep its users in service, whether a user has used up its
// own data limit, and the shared limits of the sub-admin disable and re-enable workers. All of
// it only reads; nothing here writes or commits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "db/model.hpp"
#include "users/status.hpp"  // BYTES_PER_GB, BYTES_PER_MB

namespace tarvo::users {

// The user disable reasons that stand for a state of the owning sub-admin, not of the user:
// only these are lifted by the sub-admin re-enable machinery ("SUB_ADMIN_LIMIT" is not one).
inline constexpr std::array<std::string_view, 4> SUB_ADMIN_REENABLE_REASONS = {
    "SUB_ADMIN_DISABLED", "SUB_ADMIN_QUOTA", "SUB_ADMIN_EXPIRED", "SUB_ADMIN_NO_BALANCE"};
// The user's own reason of a user held by its sub-admin's user cap (the quota job).
inline constexpr std::string_view SUB_ADMIN_LIMIT_REASON = "SUB_ADMIN_LIMIT";

// Whether a hold of the owning sub-admin (its limits, an operator switching it off) may give the
// user the hold's reason: only a user that is on (no reason, or an empty one) or already held by
// its sub-admin (a reason of SUB_ADMIN_REENABLE_REASONS). A user that is off for a reason of its
// own (switched off by hand, its time or data run out, a connection-limit ban or penalty, beyond
// its sub-admin's user cap) keeps that reason, so the end of the hold does not bring it back.
bool sub_admin_hold_may_mark(const std::optional<std::string>& reason);
// The same as an SQL condition over the user's disable_reason, with its values appended to
// `params` under names starting with `prefix`.
std::string sub_admin_hold_markable_sql(db::Params& params, const std::string& prefix = "held");
// The reason an operator's own switch-off of a user stores: "GENERAL_DISABLE" in place of a hold
// of its sub-admin (a reason of SUB_ADMIN_REENABLE_REASONS, which the end of the hold would lift),
// else nothing (the stored reason stays, or the disable gives its own).
std::optional<std::string> operator_disable_reason(const std::optional<std::string>& stored);
// Whether the quota job (the user cap) may give the user "SUB_ADMIN_LIMIT": a user the holds above
// may mark, or one the cap already holds.
bool sub_admin_cap_may_mark(const std::optional<std::string>& reason);
// Users the re-enable worker loads per page.
inline constexpr std::size_t SUB_ADMIN_REENABLE_BATCH = 200;
// Users per chunk of both workers; user operations both run at once.
inline constexpr std::size_t SUB_ADMIN_FILE_CHUNK = 25;
inline constexpr std::size_t SUB_ADMIN_REENABLE_CONCURRENCY = 12;
// Failed re-enables of one user after which the re-enable worker leaves it alone.
inline constexpr int SUB_ADMIN_REENABLE_MAX_FAILURES = 5;

// "(:<prefix>0, :<prefix>1, ...)" over SUB_ADMIN_REENABLE_REASONS for an SQL IN test, with the
// reasons appended to `params`.
std::string reenable_reasons_in(db::Params& params, const std::string& prefix = "reason");

// The first limit the sub-admin is past at `now` (local time), as the disable reason it gives
// its users: the expiry date ("SUB_ADMIN_EXPIRED" when earlier than now), then in "credit" mode
// the wallet ("SUB_ADMIN_NO_BALANCE" at 0 or less; a null wallet is fine) and otherwise the
// traffic quota ("SUB_ADMIN_QUOTA" when the used bytes, null read as 0, reach quota x 1 GiB; a
// null quota is none). Nothing while within every limit.
std::optional<std::string_view> sub_admin_limit_breach(const core::SubAdmin& sub_admin,
                                                       const timeutil::DateTime& now);
// No limit breached now.
bool sub_admin_within_limits(const core::SubAdmin& sub_admin);
// Active, not held off (quota_exceeded) and within its limits, tested in that order.
bool sub_admin_can_serve(const core::SubAdmin& sub_admin);
// A data limit that is set and not 0, reached by download + upload (nulls read as 0); the unit
// is MiB for exactly "MB", GiB for anything else.
bool user_over_own_data_limit(const core::User& user);

// The sub-admin's users with a reason of SUB_ADMIN_REENABLE_REASONS whose own expiry date is
// unset or later than now: one count in the caller's unit of work. Database errors reach the
// caller.
int64_t sub_admin_pending_reenable_count(db::UnitOfWork& uow, int64_t sub_admin_id);

}  // namespace tarvo::users
