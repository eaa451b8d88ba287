#pragma once
// Applying an edited VPN user: the one procedure behind the panel's edit form and the REST
// API's user update. It checks the submitted fields one by one in a fixed order, stages each
// change on the row and records it, stores the row once, brings the main server and the nodes
// into line with the result, writes one audit entry for the whole edit and, when the edit
// lifted an automatic disable, re-provisions the user in the background.
//
// Two edits of one user run one after the other: the procedure holds the user's edit lock from
// start to end and works on the row as the database holds it once the lock is taken.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.hpp"
#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "core/user_log.hpp"
#include "db/database.hpp"
#include "http/socketio.hpp"
#include "users/unreached_nodes.hpp"

namespace tarvo::users {

inline constexpr const char* USER_UPDATED_MESSAGE = "User updated successfully.";

// What the edit works with besides the row and the fields.
struct EditServices {
  db::Database& db;
  httpclient::Client& node_session;
  // The panel pages' event channel, for the background re-provisioning (null: no event).
  http::socketio::Server* live = nullptr;
  // The login session of the web request (null outside a request): the audit entry's performer.
  const core::RequestSession* request = nullptr;
  // Whom the reply goes to: the nodes not reached that it names.
  NodeViewer viewer{};
};

// The result triple: (true, USER_UPDATED_MESSAGE, row); (false, a validation message, row) for
// an early exit; (false, "Error: <error text>", none) after a rollback on any error. A stored
// edit that left a part undone is ok, its message "User updated; <failure>…" and its failures
// in `warnings`.
struct EditResult {
  bool ok = false;
  std::string message;
  std::optional<core::User> user;
  std::vector<std::string> warnings{};
};

// Applies the submitted fields `data` (a JSON object; a missing key leaves its field unchanged)
// to `user`, a row the caller loaded in `uow`, which holds no pending writes of the caller. The
// row is read again once the user's edit lock is held and ends as the edit left it. An early
// exit stores nothing of the edit (changes a credential service stored itself excepted) and
// leaves `uow` to the caller. `is_api_call` names the REST caller; no step reads it. Never
// throws.
EditResult update_user_logic(const EditServices& services, db::UnitOfWork& uow, core::User& user,
                             pyjson::Json& data, bool is_api_call = false);

// The same for a caller that holds lock_user_edit(user.id) already, so that what it reads of
// the user before and after the edit belongs to this edit alone.
EditResult update_user_logic_locked(const EditServices& services, db::UnitOfWork& uow,
                                    core::User& user, pyjson::Json& data, bool is_api_call = false);

// Holds the edit lock of one user (by row id) until the guard goes.
[[nodiscard]] exec::KeyLocks::Guard lock_user_edit(int64_t user_id);

// Background re-provisionings started by edits that have not ended yet.
int edit_reprovisions_in_flight();

}  // namespace tarvo::users
