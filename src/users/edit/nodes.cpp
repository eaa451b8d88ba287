// The node selection of a user edit: which remote nodes the user may use, within what the
// owning sub-admin may grant, kept as the ids in the order submitted joined by ",".
#include <set>
#include <vector>

#include "base/pytext.hpp"
#include "users/allowed_resources.hpp"
#include "users/edit/steps.hpp"

namespace tarvo::users {
namespace {

std::vector<Json> submitted_list(const Json& value) {
  std::vector<Json> entries;
  if (!pytext::truthy(value)) return entries;
  if (value.is_array()) {
    entries.assign(value.begin(), value.end());
  } else {
    entries.push_back(value);
  }
  return entries;
}

std::string entry_text(const Json& entry) {
  return pytext::strip(pytext::str(entry));
}

// An entry the owner may grant: all decimal digits, naming one of its nodes.
bool granted(const Json& entry, const std::set<int64_t>& grant) {
  std::string text = entry_text(entry);
  if (!pytext::isdecimal(text)) return false;
  std::optional<int64_t> id = pytext::to_int(text);
  return id && grant.count(*id) > 0;
}

}  // namespace

void edit_allowed_nodes(EditRun& run) {
  const Json* value = run.find("selected_nodes");
  if (!value) return;
  const std::string old_val = run.user.allowed_nodes.value_or("");
  std::vector<Json> nodes_list = submitted_list(*value);
  if (run.sub_admin) {
    std::set<int64_t> grant = get_sub_admin_allowed_node_ids(run.uow, &*run.sub_admin);
    std::erase_if(nodes_list, [&](const Json& entry) { return !granted(entry, grant); });
  }
  std::string new_val;
  for (const Json& entry : nodes_list) {
    std::string text = entry_text(entry);
    if (text.empty()) continue;
    new_val += (new_val.empty() ? "" : ",") + text;
  }
  if (new_val == old_val) return;
  run.user.allowed_nodes = new_val;
  auto shown = [](const std::string& text) { return text.empty() ? std::string("None") : text; };
  run.changes.record("allowed_nodes", "allowed_nodes: " + shown(old_val) + " -> " + shown(new_val),
                     old_val, new_val);
}

}  // namespace tarvo::users
