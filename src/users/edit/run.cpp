#include "users/edit/run.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "nodes/absent_nodes.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "users/credential_push.hpp"
#include "users/openvpn_client.hpp"

#include "db/model.hpp"
#include "users/value_parsers.hpp"

namespace tarvo::users {

void ChangeRecord::note(std::string text) {
  changes_log.push_back(std::move(text));
  has_any_change = true;
}

void ChangeRecord::record(const std::string& field, std::string text, Json old_value,
                          Json new_value) {
  note(std::move(text));
  old_values_log[field] = std::move(old_value);
  new_values_log[field] = std::move(new_value);
}

const Json* EditRun::find(std::string_view key) const {
  if (!data.is_object()) return nullptr;
  auto it = data.find(std::string(key));
  return it == data.end() ? nullptr : &*it;
}

bool EditRun::yes(std::string_view key) const {
  const Json* value = find(key);
  return value && truthy_value(*value);
}

void store_staged(EditRun& run) {
  // A read still open would make the write fail at once on SQLite once another connection has
  // written since; the write takes the lock first instead.
  if (run.uow.in_transaction()) run.uow.commit();
  run.uow.begin_write();
  core::users().update_changed(run.uow, run.user, run.stored);
  run.uow.commit();
  run.stored = run.user;
}

std::string or_none(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : std::string("None");
}

const char* py_bool(bool value) {
  return value ? "True" : "False";
}

bool edit_switch(EditRun& run, const char* key, bool& field) {
  const Json* value = run.find(key);
  if (!value) return false;
  const bool old_val = field;
  const bool new_val = truthy_value(*value);
  if (new_val == old_val) return false;
  field = new_val;
  run.changes.record(key, std::string(key) + ": " + py_bool(old_val) + " -> " + py_bool(new_val),
                     py_bool(old_val), py_bool(new_val));
  return true;
}

std::string selection_text(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const std::string& name : names) list.push_back(name);
  return pyjson::dumps(list);
}

std::vector<std::string> stored_names(const std::optional<std::string>& column) {
  return singbox::singbox_allowed_tags(column);
}

std::optional<SelectionChange> edit_selection(
    EditRun& run, const char* key, const char* label, std::optional<std::string>& column,
    const std::function<void(std::vector<std::string>&)>& keep) {
  const Json* value = run.find(key);
  if (!value) return std::nullopt;
  const std::string old_val = column.value_or("").empty() ? "[]" : *column;
  std::vector<std::string> names;
  if (value->is_array()) {
    for (const Json& item : *value) {
      std::string text =
          pytext::strip(item.is_string() ? item.get<std::string>() : pytext::str(item));
      if (!text.empty()) names.push_back(std::move(text));
    }
  }
  if (keep) keep(names);
  const std::string new_val = selection_text(names);
  if (new_val == old_val) return std::nullopt;

  const std::vector<std::string> old_names = stored_names(old_val);
  const std::set<std::string> old_set(old_names.begin(), old_names.end());
  const std::set<std::string> new_set(names.begin(), names.end());
  SelectionChange change;
  std::set_difference(new_set.begin(), new_set.end(), old_set.begin(), old_set.end(),
                      std::inserter(change.added, change.added.end()));
  std::set_difference(old_set.begin(), old_set.end(), new_set.begin(), new_set.end(),
                      std::inserter(change.removed, change.removed.end()));
  column = new_val;
  auto joined = [](const std::set<std::string>& set) {
    std::string text;
    for (const std::string& name : set) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  std::string parts;
  if (!change.added.empty()) parts = "added " + joined(change.added);
  if (!change.removed.empty()) {
    parts += (parts.empty() ? "" : "; ") + std::string("removed ") + joined(change.removed);
  }
  run.changes.record(key, std::string(label) + ": " + parts, old_val, new_val);
  return change;
}

void remove_ccd_file(const std::string& username) {
  std::error_code ignored;
  std::filesystem::remove(paths::real(openvpn_client_files(username).ccd_file), ignored);
}

void send_delete_ccd_to_online_nodes(const EditRun& run) {
  const Json commands = Json::array({node_user_command("delete_ccd", run.user.username)});
  nodes::keep_for_absent_nodes(run.services.db, {run.user.username}, {"delete_ccd"});
  std::vector<core::Node> online;
  {
    db::UnitOfWork uow(run.services.db);
    online = core::nodes().select(uow, "WHERE status = :s", {{"s", std::string("online")}});
  }
  for (const core::Node& node : online) {
    nodes::send_command_to_node_agent(run.services.node_session, node, commands);
  }
}

}  // namespace tarvo::users
