#pragma once
// The one writer of the user audit trail, and the short view of its latest rows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::core {

// What the audit writer reads from the session of the web request being handled.
struct RequestSession {
  bool logged_in = false;
  std::string user_role;                // "main_admin" or "sub_admin"
  std::optional<int64_t> sub_admin_id;  // the logged-in sub-admin
};

struct UserActionValues {
  std::optional<std::string> old_value = std::nullopt;
  std::optional<std::string> new_value = std::nullopt;
  // Performer text; null or empty: taken from the request.
  std::optional<std::string> performed_by = std::nullopt;
  // The acting sub-admin; null or 0: taken from the request.
  std::optional<int64_t> sub_admin_id_value = std::nullopt;
};

// Appends one user_logs row for the user and commits the caller's unit of work with it.
// `request` is the session of the web request being handled, or null outside a request.
// True when the row was stored. Never throws. When the row cannot be stored, the caller's
// pending changes are still committed and the failure is reported; for an unknown user
// nothing is written and nothing committed.
bool log_user_action(db::UnitOfWork& uow, const RequestSession* request,
                     const std::string& username, const std::string& action_type,
                     const std::optional<std::string>& details,
                     const UserActionValues& values = {});

// The same row added to the caller's unit of work without committing it: the caller commits it
// together with its own changes, or rolls everything back. False, adding nothing, for an
// unknown user. Errors reach the caller.
bool add_user_action(db::UnitOfWork& uow, const RequestSession* request,
                     const std::string& username, const std::string& action_type,
                     const std::optional<std::string>& details,
                     const UserActionValues& values = {});

// One audit record of a batch written outside a web request.
struct UserAction {
  std::string username;
  std::string action_type;
  std::optional<std::string> details;
  UserActionValues values;
};

// The records added to the caller's unit of work in their order without committing it, as
// add_user_action adds each (performer and acting sub-admin as outside a request), with one
// owner lookup for every hundred users and multi-row inserts. A record of an unknown user is
// left out, as log_user_action leaves it. For each record its performer text, or nothing when
// it was left out. Errors reach the caller.
std::vector<std::optional<std::string>> add_user_actions(db::UnitOfWork& uow,
                                                         const std::vector<UserAction>& actions);
// add_user_actions as log_user_action writes one record: a failure is reported as
// log_user_action reports it ("LOG CRITICAL ERROR: ...", "Error logging user action: ...") and
// undoes the records only, so the caller's own changes in the transaction stay to be committed;
// every record then gives nothing. Raises only when the transaction itself is lost (its undo
// fails), which the caller's commit would meet anyway.
std::vector<std::optional<std::string>> log_user_actions(db::UnitOfWork& uow,
                                                         const std::vector<UserAction>& actions);

// The line log_user_action prints once a record it wrote is committed.
void print_user_action_logged(const std::string& action_type, const std::string& username,
                              const std::string& performer);

// A JSON reply: status and body.
struct JsonReply {
  int status = 200;
  pyjson::Json body;
};

// The latest 10 user_logs rows, newest first, for a main-admin session (403 "Unauthorized"
// otherwise); a read error gives success false with its text.
JsonReply debug_user_logs(db::Database& db, const RequestSession* request);

}  // namespace tarvo::core
