#pragma once
// A JSON object with some members changed: a discarded value (Json(value_t::discarded)) drops
// the member. For tables of request bodies that differ from one good body in a key or two.
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace tarvo::testing {

template <class Json>
Json with_changes(
    Json body, std::initializer_list<std::pair<const char*, std::type_identity_t<Json>>> changes) {
  for (const auto& [key, value] : changes) {
    if (value.is_discarded()) {
      body.erase(key);
    } else {
      body[key] = value;
    }
  }
  return body;
}

}  // namespace tarvo::testing
