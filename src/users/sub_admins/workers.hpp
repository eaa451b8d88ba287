#pragma once
// The scheduling table of the sub-admin background workers: at most one disable run and one
// re-enable run per sub-admin, each on a thread of its own, and no re-enable while a disable of
// that sub-admin runs. A refused request is not remembered; the caller asks again later.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tarvo::users {

// One user operation of a sub-admin run (a disable, an enable); true when it succeeded.
using SubAdminUserOp = std::function<bool(const std::string& username)>;

// The body of a disable run: the sub-admin and the names the limits job marked.
using SubAdminDisableBody =
    std::function<void(int64_t sub_admin_id, const std::vector<std::string>& usernames)>;
// The body of a re-enable run for one sub-admin.
using SubAdminReenableBody = std::function<void(int64_t sub_admin_id)>;

// Starts `body` with the names on a new thread and returns true; false (nothing started) for
// an empty name list or while a disable run of the sub-admin is going. Does not look at
// re-enable runs.
bool schedule_sub_admin_disable(int64_t sub_admin_id, std::vector<std::string> usernames,
                                SubAdminDisableBody body);
// Starts `body` on a new thread and returns true; false while a re-enable or a disable run of
// the sub-admin is going.
bool schedule_sub_admin_reenable(int64_t sub_admin_id, SubAdminReenableBody body);

// Whatever a body throws is logged ("SubAdminDisable: worker crashed for sub-admin <id>: <e>",
// "SubAdminReenable: ..." for re-enables) and goes no further; the sub-admin's id is freed when
// the run ends, in every case.

// The sub-admins whose runs are going now.
std::set<int64_t> sub_admin_disables_running();
std::set<int64_t> sub_admin_reenables_running();

}  // namespace tarvo::users
