/*
 * Merges sorted key sets and puts off building a record's aliases until they are read. A
 * SharedAliases is either pending, with owner_ or source_ set, or settled in list_. shared() turns
 * the first state into the second, and reads, copies and add() all go through it. A null list_
 * reads as empty.
 */
#include "users/traffic/alias_list.hpp"

#include <algorithm>
#include <utility>

#include "users/traffic/session_keys.hpp"

namespace tarvo::traffic {

void add_aliases(AliasList& into, const AliasList& more) {
  for (const std::string& key : more) {
    auto at = std::lower_bound(into.begin(), into.end(), key);
    // The insert at the lower bound keeps `into` sorted: {a, c} with {b, c} gives {a, b, c}.
    if (at == into.end() || *at != key) into.insert(at, key);
  }
}

SharedAliases SharedAliases::of_record(std::shared_ptr<const SessionRecord> record) {
  SharedAliases out;
  out.source_ = std::move(record);
  return out;
}

SharedAliases::SharedAliases(const SharedAliases& other) : list_(other.shared()) {}

SharedAliases::SharedAliases(SharedAliases&& other) {
  if (other.owner_) other.shared();
  list_ = std::move(other.list_);
  // A pending source_ can move unbuilt, since it holds its record wherever this list stands.
  source_ = std::move(other.source_);
  other.own_ = false;
}

SharedAliases& SharedAliases::operator=(const SharedAliases& other) {
  if (this != &other) {
    list_ = other.shared();
    source_.reset();
    owner_ = nullptr;
    own_ = false;
  }
  return *this;
}

SharedAliases& SharedAliases::operator=(SharedAliases&& other) {
  if (this != &other) {
    if (other.owner_) other.shared();
    list_ = std::move(other.list_);
    source_ = std::move(other.source_);
    owner_ = nullptr;
    own_ = false;
    other.own_ = false;
  }
  return *this;
}

void SharedAliases::build_from(const SessionRecord& owner) {
  list_.reset();
  source_.reset();
  owner_ = &owner;
  own_ = true;
}

const std::shared_ptr<const AliasList>& SharedAliases::shared() const {
  if (owner_) {
    list_ = std::make_shared<const AliasList>(build_aliases(*owner_));
    owner_ = nullptr;
  } else if (source_) {
    // The record's own list when it is its own aliases' source, so that both share one.
    const SharedAliases& own = source_->aliases;
    // own_ is false once add() has joined other keys in or the list was moved away; the record's
    // own keys are then built afresh.
    list_ = own.own_ ? own.shared() : std::make_shared<const AliasList>(build_aliases(*source_));
    source_.reset();
  }
  return list_;
}

const AliasList& SharedAliases::list() const {
  static const AliasList kNone;
  const std::shared_ptr<const AliasList>& built = shared();
  return built ? *built : kNone;
}

void SharedAliases::add(const SharedAliases& more) {
  const std::shared_ptr<const AliasList>& theirs = more.shared();
  if (shared() == theirs) return;
  const AliasList& have = list();
  for (const std::string& key : more) {
    // The first missing key triggers one full merge into a new list; with none missing, the shared
    // list stays and later adds can match by pointer.
    if (std::binary_search(have.begin(), have.end(), key)) continue;
    AliasList joined = have;
    add_aliases(joined, *theirs);
    list_ = std::make_shared<const AliasList>(std::move(joined));
    own_ = false;
    return;
  }
}

}  // namespace tarvo::traffic
