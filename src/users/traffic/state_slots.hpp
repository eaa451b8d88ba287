#pragma once
// Where each processed user's entry sits in the traffic state object. The object keeps its
// members in insertion order and finds a name by walking them, which would make the per-user
// loop quadratic; the tick notes every entry's position once and then finds an entry at its
// noted position, searching only when another writer has moved it since.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::traffic {

struct StateSlot {
  size_t position = 0;
  bool existed = true;  // the user had an entry before the tick made one
};
using StateSlots = std::unordered_map<std::string, StateSlot>;

// Notes the position of every entry of `state` (an object, held under its lock), and appends an
// empty entry for each of `names` that has none.
StateSlots note_state_slots(pyjson::Json& state, const std::vector<std::string>& names);

// The user's entry in `state` (held under its lock), or null when it has none.
pyjson::Json* find_user_entry(pyjson::Json& state, const StateSlots& slots,
                              const std::string& username);

}  // namespace tarvo::traffic
