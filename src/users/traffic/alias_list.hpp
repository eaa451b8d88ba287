#pragma once
// The alias keys of a live session (see session_keys.hpp) as a set, and that set shared by the
// records of one session and its usage bucket.
#include <memory>
#include <string>
#include <vector>

namespace tarvo::traffic {

struct SessionRecord;

// A set of keys: sorted, without duplicates.
using AliasList = std::vector<std::string>;
// Adds the keys of `more` that `into` lacks.
void add_aliases(AliasList& into, const AliasList& more);

// An alias list shared by the records of one session and its usage bucket, never changed once
// made: a change makes a list of its own.
//
// A steady tick finds nearly every session under its state key and reads no alias, so the list
// of a record's own aliases is built from the record when it is first read (by one thread at a
// time, as a tick's records are). A copy or a move of such a list builds it first, so that no
// copy depends on where the record stands.
class SharedAliases {
 public:
  using const_iterator = AliasList::const_iterator;
  using iterator = const_iterator;
  using value_type = std::string;

  SharedAliases() = default;
  explicit SharedAliases(AliasList list)
      : list_(std::make_shared<const AliasList>(std::move(list))) {}
  // The aliases of `record`, built when first read; holds the record until then.
  static SharedAliases of_record(std::shared_ptr<const SessionRecord> record);
  SharedAliases(const SharedAliases& other);
  SharedAliases(SharedAliases&& other);
  SharedAliases& operator=(const SharedAliases& other);
  SharedAliases& operator=(SharedAliases&& other);
  ~SharedAliases() = default;

  // Makes this list the aliases of `owner`, the record that holds it, built when first read.
  void build_from(const SessionRecord& owner);

  const AliasList& list() const;
  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  bool operator==(const AliasList& other) const { return list() == other; }
  // Adds the keys of `more` that this list lacks.
  void add(const SharedAliases& more);

 private:
  // The built list, shared with the records and buckets of the same session.
  const std::shared_ptr<const AliasList>& shared() const;

  mutable std::shared_ptr<const AliasList> list_;
  // Not built yet: the record it is built from, held (a bucket's) or its owner (a record's).
  mutable std::shared_ptr<const SessionRecord> source_;
  mutable const SessionRecord* owner_ = nullptr;
  // The list is (or is to be) its owner record's own aliases.
  bool own_ = false;
};

}  // namespace tarvo::traffic
