#pragma once
// A render's lookups of members by name. An object keeps its members in order, so finding one by
// name reads them one by one: the larger objects get an index of where each name stands, and
// objects whose members have the same names in the same order (the rows of a list) share one.
// The objects must stay as they are while this is used.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::http {

class JsonMembers {
 public:
  // The member of that name (the first, for a name given twice); null when `value` is no
  // object or has none.
  const pyjson::Json* find(const pyjson::Json& value, std::string_view name);

 private:
  struct Layout {
    std::vector<std::string> names;
    std::unordered_map<std::string_view, std::size_t> at;  // views into `names`
  };
  const Layout& layout_of(const pyjson::Json& object);

  std::deque<Layout> layouts_;
  std::unordered_map<const pyjson::Json*, const Layout*> layout_by_object_;
};

}  // namespace tarvo::http
