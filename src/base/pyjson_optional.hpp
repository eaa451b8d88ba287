#pragma once
// A stored value that may be missing, as JSON: the value itself, or null.
#include <optional>

#include "base/pyjson.hpp"

namespace tarvo::pyjson {

template <class T>
Json stored(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace tarvo::pyjson
