// A creation from its checks to its result: the sub-admin's limits, the name and the passwords
// are checked, the name is held and journalled, and a failure of the steps is undone.
#include "users/provisioning.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "core/model/users.hpp"
#include "core/safe_names.hpp"
#include "db/error_text.hpp"
#include "db/outage.hpp"
#include "db/write_gate.hpp"
#include "users/cleanup_names.hpp"
#include "users/creation/journal.hpp"
#include "users/owner_allowance.hpp"
#include "users/provisioning_run.hpp"
#include "users/username_tools.hpp"

namespace tarvo::users {
namespace provisioning_detail {
namespace {

using pyjson::Json;

// A deleted user of this name is still being cleaned up, and the clean-up goes by name.
constexpr const char* kNameUnderCleanup = "Username exists.";
constexpr const char* kInvalidL2tpPassword =
    "Invalid L2TP password: quotes, colons and control characters are not allowed.";
constexpr const char* kInvalidCiscoPassword =
    "Invalid Cisco password: quotes, colons and control characters are not allowed.";

// Creations of one name run one after another: the second sees whether the first stored the
// user before it runs the client script, whose certificate and files go by the name. Held across
// the script's run by design; creations of other names never wait for it.
exec::KeyLocks& creation_name_locks() {
  static exec::KeyLocks locks;
  return locks;
}

std::mutex g_hook_mutex;
ProvisionStepHook g_hook;

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Refused by the safe-credential rule, or too long for its column.
bool unfit_password(const std::optional<std::string>& password) {
  if (!core::is_safe_credential(password)) return true;
  return password && code_points(*password) > CREDENTIAL_COLUMN_LENGTH;
}

// Applies a sub-admin's limits to the plan; the refusal text when the sub-admin is full.
std::optional<std::string> restrict_to(db::UnitOfWork& uow, const core::SubAdmin& sub_admin,
                                       CreationPlan& plan) {
  if (sub_admin.max_users_limit &&
      core::count_users_of(uow, sub_admin.id) >= *sub_admin.max_users_limit) {
    return SUB_ADMIN_LIMIT_EXCEEDED;
  }
  narrow_to_sub_admin(uow, sub_admin, plan);
  return std::nullopt;
}

}  // namespace

std::string name_exists(const std::string& username) {
  return "Username '" + username + "' already exists.";
}

void step_done(std::string_view step) {
  ProvisionStepHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(step);
}

Json result(const std::string& username, std::optional<std::string> error) {
  Json out = {{"success", !error.has_value()}, {"username", username}};
  if (error) out["error"] = std::move(*error);
  return out;
}

Json Provisioning::run() {
  const std::string& username = request_.username;
  plan_ = plan_of(request_);
  if (request_.sub_admin_id_to_assign) {
    if (auto sub_admin = core::sub_admins().get(uow_, *request_.sub_admin_id_to_assign)) {
      if (auto refusal = restrict_to(uow_, *sub_admin, plan_)) return result(username, refusal);
    }
  }
  if (auto reason = core::unsafe_username_reason(username)) return result(username, *reason);
  if (name_under_cleanup(username)) return result(username, kNameUnderCleanup);
  if (plan_.enable_l2tp && unfit_password(plan_.l2tp_password)) {
    return result(username, kInvalidL2tpPassword);
  }
  if (plan_.enable_cisco && unfit_password(plan_.cisco_password)) {
    return result(username, kInvalidCiscoPassword);
  }
  uow_.release();  // no connection is held while another creation of the name runs
  exec::KeyLocks::Guard name_hold = creation_name_locks().lock(username);
  if (username_taken(uow_, username)) return result(username, name_exists(username));
  // Nothing changes on the server for a user the database would refuse to store now.
  try {
    db::check_write();
  } catch (const db::WritesRefused& e) {
    return result(username, e.what());
  }
  client_ = openvpn_client_files(username);
  // No connection is kept while the client script runs.
  uow_.release();
  // In the journal from before the first change to the server until the user is stored or
  // undone, for the next start to undo what a killed process left.
  std::optional<CreationJournalEntry> journal;
  try {
    journal.emplace(username);
  } catch (const CreationJournalError& e) {
    log::error("Creation of {} refused: {}", log::shown(username), e.what());
    return result(username, std::string("Creation journal error: ") + e.what());
  }
  try {
    provision();
  } catch (const db::CommitOutcomeUnknown& e) {
    // Undone, a stored row would be left without its client; kept, a row that was not stored
    // leaves the client behind: the name stays in the journal, and the next start keeps the
    // user when its row is there and undoes the creation when it is not.
    log::error(
        "Creation of {}: whether its row was stored cannot be told ({}); the next start "
        "settles it",
        log::shown(username), e.what());
    journal->keep();
    return result(username, kDatabaseError);
  } catch (const soci::soci_error& e) {
    log::error("Database error while creating {}: {}", log::shown(username), e.what());
    return undo(database_failure_text(e));
  } catch (const std::exception& e) {
    return undo(db::shown_error_text(e));
  }
  return result(username);
}

// The name stored meanwhile by another writer, the outage, or the plain database error.
std::string Provisioning::database_failure_text(const std::exception& error) {
  if (db::is_outage(error)) return db::OUTAGE_MESSAGE;
  try {
    uow_.release();
    if (username_taken(uow_, request_.username)) return name_exists(request_.username);
  } catch (const std::exception&) {
  }
  return kDatabaseError;
}

}  // namespace provisioning_detail

std::mutex& db_write_lock() {
  static std::mutex lock;
  return lock;
}

void set_provision_step_hook(ProvisionStepHook hook) {
  std::lock_guard lock(provisioning_detail::g_hook_mutex);
  provisioning_detail::g_hook = std::move(hook);
}

pyjson::Json create_and_provision_user(db::Database& db, httpclient::Client& node_session,
                                       const NewUserRequest& request) {
  provisioning_detail::Provisioning provisioning(db, node_session, request);
  try {
    return provisioning.run();
  } catch (const soci::soci_error& e) {
    // A database that went away while the name was checked or the creation undone: this
    // creation's failure, not the whole batch's.
    log::error("Database error while creating {}: {}", log::shown(request.username), e.what());
    return provisioning_detail::result(request.username, db::is_outage(e)
                                                             ? db::OUTAGE_MESSAGE
                                                             : provisioning_detail::kDatabaseError);
  }
}

bool failed_for_outage(const std::vector<pyjson::Json>& results) {
  bool outage = false;
  for (const pyjson::Json& result : results) {
    if (result.value("success", false)) return false;
    outage = outage || result.value("error", pyjson::Json()) == db::OUTAGE_MESSAGE;
  }
  return outage;
}

}  // namespace tarvo::users
