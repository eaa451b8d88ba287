#pragma once
// The alias keys of a live session (see session_keys.hpp) as a set, and that set shared by the
// records of one session and its usage bucket.
#include <memory>
#include <string>
#include <vector>

namespace tarvo::traffic {

// A set of keys: sorted, without duplicates.
using AliasList = std::vector<std::string>;
// Adds the keys of `more` that `into` lacks.
void add_aliases(AliasList& into, const AliasList& more);

// An alias list shared by the records of one session and its usage bucket, never changed once
// made: a change makes a list of its own.
class SharedAliases {
 public:
  using const_iterator = AliasList::const_iterator;
  using iterator = const_iterator;
  using value_type = std::string;

  SharedAliases() = default;
  explicit SharedAliases(AliasList list)
      : list_(std::make_shared<const AliasList>(std::move(list))) {}

  const AliasList& list() const;
  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  bool operator==(const AliasList& other) const { return list() == other; }
  // Adds the keys of `more` that this list lacks.
  void add(const SharedAliases& more);

 private:
  std::shared_ptr<const AliasList> list_;
};

}  // namespace tarvo::traffic
