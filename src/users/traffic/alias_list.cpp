#include "users/traffic/alias_list.hpp"

#include <algorithm>
#include <utility>

namespace tarvo::traffic {

void add_aliases(AliasList& into, const AliasList& more) {
  for (const std::string& key : more) {
    auto at = std::lower_bound(into.begin(), into.end(), key);
    if (at == into.end() || *at != key) into.insert(at, key);
  }
}

const AliasList& SharedAliases::list() const {
  static const AliasList kNone;
  return list_ ? *list_ : kNone;
}

void SharedAliases::add(const SharedAliases& more) {
  if (list_ == more.list_) return;
  const AliasList& have = list();
  for (const std::string& key : more) {
    if (std::binary_search(have.begin(), have.end(), key)) continue;
    AliasList joined = have;
    add_aliases(joined, more.list());
    list_ = std::make_shared<const AliasList>(std::move(joined));
    return;
  }
}

}  // namespace tarvo::traffic
