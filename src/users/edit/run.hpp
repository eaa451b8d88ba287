#pragma once
// The state of one user edit that its steps share: the row being edited, the submitted fields,
// the owner, the snapshot taken before any field step, the change record and the decisions of
// the status step. Used only by the edit procedure and its steps.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "users/edit/user_edit.hpp"

namespace tarvo::users {

using pyjson::Json;

// What an edit changed: one text per change in step order (the audit details), and for the
// fields a step names, the value before and after (the audit's old and new values, JSON
// objects in the order the fields were first recorded; a later record of a field replaces its
// values).
struct ChangeRecord {
  std::vector<std::string> changes_log;
  Json old_values_log = Json::object();
  Json new_values_log = Json::object();
  bool has_any_change = false;

  // A change text without values.
  void note(std::string text);
  // A change text with the field's old and new values.
  void record(const std::string& field, std::string text, Json old_value, Json new_value);
};

struct EditRun {
  EditRun(const EditServices& services_, db::UnitOfWork& uow_, core::User& user_, Json& data_,
          bool is_api_call_)
      : services(services_), uow(uow_), user(user_), data(data_), is_api_call(is_api_call_) {}

  const EditServices& services;
  db::UnitOfWork& uow;
  core::User& user;  // the row with the changes staged so far
  Json& data;
  bool is_api_call = false;

  std::optional<core::SubAdmin> sub_admin;  // the owner, when it exists
  core::User stored;                        // the row as the database holds it

  // The snapshot: allowed_nodes, wg1_public_key and wg1_ip before the edit, trimmed.
  std::string old_raw;
  std::string old_wg_public_key;
  std::string old_wg_ip;

  ChangeRecord changes;

  // When the edit began (the panel's clock): the nodes that missed a command since are named.
  double started = 0;

  // The activation reset asks for the user's traffic-state entry to go once the edit is stored.
  bool traffic_reset_staged = false;

  // Set by the status step.
  bool is_time_valid = true;
  bool is_volume_valid = true;
  bool just_auto_enabled_from_disabled = false;
  bool is_user_enabled_now = false;

  // Parts left undone once the row is stored ("WireGuard could not be updated: …"): the edit
  // still goes on and says them beside what it did.
  std::vector<std::string> failures;

  // The submitted value of a key, or null when the key is absent.
  const Json* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // The key is present and its value is a yes (truthy_value).
  bool yes(std::string_view key) const;
};

// Stores the changes staged on the row (the columns that differ from `stored`) and commits the
// unit of work; `stored` then holds the row as written.
void store_staged(EditRun& run);

// "None" for a missing or empty text, else the text.
std::string or_none(const std::optional<std::string>& text);

// "True" or "False".
const char* py_bool(bool value);

// A protocol switch: when `key` was sent and its yes differs from `field`, stores it and records
// "<key>: <old> -> <new>" with both values. True when it changed.
bool edit_switch(EditRun& run, const char* key, bool& field);

// The stored form of a name selection: each name as a JSON string, joined by ", ", in brackets,
// characters outside ASCII as \u escapes.
std::string selection_text(const std::vector<std::string>& names);

// What a selection edit changed on the servers' side: the names that came and went.
struct SelectionChange {
  std::set<std::string> added;
  std::set<std::string> removed;
};

// A name selection (`key` in the fields, stored in `column`): the submitted list as trimmed
// non-empty texts (anything but a list counts as none), narrowed by `keep`, stored in the stored
// form when that text differs from the stored one (empty counts as "[]"), and recorded as
// "<label>: added ...; removed ..." with the two texts under `key`. Nothing when unchanged.
std::optional<SelectionChange> edit_selection(
    EditRun& run, const char* key, const char* label, std::optional<std::string>& column,
    const std::function<void(std::vector<std::string>&)>& keep);

// The names of a stored JSON list (empty for empty text, text that is not JSON or JSON that is
// not a list; non-text items as their str()).
std::vector<std::string> stored_names(const std::optional<std::string>& column);

// The user's per-client OpenVPN file on the main server goes, whatever stands in the way.
void remove_ccd_file(const std::string& username);
// [{"command": "delete_ccd", "username": <name>}] to every online node, one after the other.
void send_delete_ccd_to_online_nodes(const EditRun& run);

}  // namespace tarvo::users
