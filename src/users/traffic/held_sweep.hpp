#pragma once
// The users that a hold keeps off the servers while they are still on them: their time has run
// out, their data is used up or their sub-admin is held off over its quota (the tick's tests),
// and no disable end is stored for them yet. The tick disables those it sees connected; one with
// no session (never connected, or offline when its hold began) is found here, every half minute,
// by one query, given the tick's reason with its "AUTO_DISABLE" record and taken off every server
// by the complete disable (its OpenVPN per-client file, L2TP and Cisco lines, wg1 and instance
// peers and sing-box users; its nodes told to drop it), which stores the end. A user taken off is
// not looked at again; a renewal, a traffic reset or a raised limit brings it back through the
// enable. A user that the main server still serves somewhere after its disable (a file that did
// not take the removal) keeps no end: the log names it and the next run takes it off again.
//
// The users of a sub-admin that its limits are still at work on (a limits pass running, a
// disable run of the sub-admin, or a sub-admin not yet held off) are left to that work.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/timeutil.hpp"
#include "db/database.hpp"

namespace tarvo::traffic {

inline constexpr const char* HELD_SWEEP_JOB_ID = "take_held_users_off";
inline constexpr double HELD_SWEEP_INTERVAL_SECONDS = 30;
inline constexpr double HELD_SWEEP_JITTER_SECONDS = 5;
// Users taken off together: their credential-file changes and wg1 peers are written once for the
// chunk, and so many of them at once.
inline constexpr std::size_t HELD_SWEEP_CHUNK = 25;
inline constexpr std::size_t HELD_SWEEP_PARALLEL = 8;

struct HeldUser {
  int64_t id = 0;
  std::string username;
  std::string reason;  // the tick's reason for the hold
};

// The held users with no disable end stored, in id order: one query over the users, and one
// over their sub-admins when any has one.
std::vector<HeldUser> held_users_on_servers(db::UnitOfWork& uow, const timeutil::DateTime& now);

// One run of the sweep: each held user is read again under its edit lock (a renewal or an edit
// that went first wins), given its reason with the record when the row holds another, and taken
// off; the chunk's L2TP and Cisco removals, written after, give way to a change of the user made
// meanwhile. The names taken off everywhere, in id order. A user not taken off everywhere gets
// the end it was given cleared again (while the row still holds it) and is logged by name.
// Failures are logged; nothing is thrown.
std::vector<std::string> take_held_users_off(db::Database& db, httpclient::Client& node_session);

}  // namespace tarvo::traffic
