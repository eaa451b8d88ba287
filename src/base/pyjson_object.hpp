/*
 * Keeps key/value pairs in a vector and gives them a map's interface, then makes that map the
 * object type of the Json value. Lookups compare keys from the front, so their cost grows with the
 * member count. The inserting methods search before they append, which keeps keys unique and
 * leaves an existing value alone. An append may reallocate the vector and an erase shifts later
 * members, so references and iterators must not be held across either.
 */
#pragma once
// The members of a JSON object in the order they were put in, as a Python dict keeps them.
// Held in one vector like nlohmann's ordered_map, but with keys that are not const: when the
// vector grows it moves its members instead of copying every key and every nested value.
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo::pyjson {

// The last two parameters take no part in storage or order: the base vector uses its default
// allocator, and keys are only tested for equality.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class IgnoredAllocator = std::allocator<std::pair<const Key, T>>>
struct KeptOrderMap : std::vector<std::pair<Key, T>> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<Key, T>>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  KeptOrderMap() noexcept = default;
  // This and the list constructor copy pairs without looking for repeated keys; find() would then
  // reach only the first of them.
  template <class It>
  KeptOrderMap(It first, It last) : Container(first, last) {}
  KeptOrderMap(std::initializer_list<value_type> init) : Container(init) {}

  template <class K>
  iterator find(const K& key) {
    auto it = this->begin();
    while (it != this->end() && !(it->first == key)) ++it;
    return it;
  }
  template <class K>
  const_iterator find(const K& key) const {
    auto it = this->begin();
    while (it != this->end() && !(it->first == key)) ++it;
    return it;
  }
  template <class K>
  size_type count(const K& key) const {
    return find(key) == this->end() ? 0 : 1;
  }

  // With members a=1, b=2, emplacing a=9 returns the place of a and false, and a stays 1. Key and
  // value are moved from only when appended.
  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    if (auto it = find(key); it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), std::move(value));
    return {std::prev(this->end()), true};
  }
  std::pair<iterator, bool> insert(value_type&& member) {
    return emplace(std::move(member.first), std::move(member.second));
  }
  std::pair<iterator, bool> insert(const value_type& member) {
    if (auto it = find(member.first); it != this->end()) return {it, false};
    Container::push_back(member);
    return {std::prev(this->end()), true};
  }
  // The range must not lie in this map, since an append may reallocate and leave `first` and
  // `last` dangling.
  template <class It,
            class = std::enable_if_t<std::is_convertible_v<
                typename std::iterator_traits<It>::iterator_category, std::input_iterator_tag>>>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K>
  T& operator[](K&& key) {
    // A missing key is appended with a default value, which the caller can then assign.
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    // A const map cannot grow, so a missing key throws here.
    return at(key);
  }
  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  // The constraint keeps iterators from being taken as keys.
  template <class K, class = std::enable_if_t<!std::is_convertible_v<K, const_iterator>>>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    // Without the qualifier this would resolve to the overloads below.
    Container::erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return Container::erase(pos); }
  iterator erase(iterator first, iterator last) { return Container::erase(first, last); }
};

// The panel's JSON value (nlohmann/json.hpp makes it a complete type).
using Json = nlohmann::basic_json<KeptOrderMap>;

}  // namespace tarvo::pyjson
