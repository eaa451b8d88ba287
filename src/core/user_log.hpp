#pragma once
// The one writer of the user audit trail, and the short view of its latest rows.
#include <cstdint>
#include <optional>
#include <string>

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

// A JSON reply: status and body.
struct JsonReply {
  int status = 200;
  pyjson::Json body;
};

// The latest 10 user_logs rows, newest first, for a main-admin session (403 "Unauthorized"
// otherwise); a read error gives success false with its text.
JsonReply debug_user_logs(db::Database& db, const RequestSession* request);

}  // namespace tarvo::core
