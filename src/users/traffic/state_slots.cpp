/*
 * One pass notes where each member of the state object stands; later lookups by name try that
 * position first and walk the object only when another name is found there.
 */
#include "users/traffic/state_slots.hpp"

namespace tarvo::traffic {

StateSlots note_state_slots(pyjson::Json& state, const std::vector<std::string>& names) {
  StateSlots slots;
  if (!state.is_object()) return slots;
  auto& members = state.get_ref<pyjson::Json::object_t&>();
  slots.reserve(members.size() + names.size());
  for (size_t i = 0; i < members.size(); ++i)
    slots.emplace((members.begin() + i)->first, StateSlot{i});
  for (const std::string& name : names) {
    if (slots.count(name)) continue;
    // The size is read before the append: with 3 members, the new entry is noted at 3. A name
    // repeated in `names` already has its slot by then and adds no second entry.
    slots.emplace(name, StateSlot{members.size(), false});
    // A plain append: the name was just found absent.
    members.emplace_back(name, pyjson::Json::object());
  }
  return slots;
}

pyjson::Json* find_user_entry(pyjson::Json& state, const StateSlots& slots,
                              const std::string& username) {
  if (!state.is_object()) return nullptr;
  auto& members = state.get_ref<pyjson::Json::object_t&>();
  if (auto slot = slots.find(username);
      slot != slots.end() && slot->second.position < members.size()) {
    auto at = members.begin() + slot->second.position;
    if (at->first == username) return &at->second;
  }
  auto it = state.find(username);
  return it == state.end() ? nullptr : &*it;
}

}  // namespace tarvo::traffic
