#pragma once
// An ordered multi-map of text keys: several values per key kept in arrival order, the first
// one answering by default. Query arguments, form fields, cookies, uploaded files and header
// fields all use it.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::http {

bool iequals(std::string_view a, std::string_view b);

template <typename V, bool CaseInsensitive = false>
class MultiDict {
 public:
  using Item = std::pair<std::string, V>;

  void add(std::string key, V value) { items_.emplace_back(std::move(key), std::move(value)); }
  // Replaces every value of key by one value (kept at the place of the first one).
  void set(std::string key, V value) {
    auto it =
        std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return eq(i.first, key); });
    if (it == items_.end()) {
      add(std::move(key), std::move(value));
      return;
    }
    it->second = std::move(value);
    remove_after(it, key);
  }
  // Drops every value of key; returns how many there were.
  std::size_t remove(std::string_view key) {
    auto n = items_.size();
    std::erase_if(items_, [&](const Item& i) { return eq(i.first, key); });
    return n - items_.size();
  }

  // The first value of key, or nullptr.
  const V* get(std::string_view key) const {
    for (const auto& [k, v] : items_) {
      if (eq(k, key)) return &v;
    }
    return nullptr;
  }
  // Every value of key, in order.
  std::vector<const V*> get_all(std::string_view key) const {
    std::vector<const V*> out;
    for (const auto& [k, v] : items_) {
      if (eq(k, key)) out.push_back(&v);
    }
    return out;
  }
  bool contains(std::string_view key) const { return get(key) != nullptr; }

  // Text values: the first value of key, or fallback.
  std::string value(std::string_view key,
                    std::string_view fallback = {}) const requires std::is_same_v<V, std::string> {
    const V* v = get(key);
    return v ? *v : std::string(fallback);
  }
  // Text values: every value of key, in order.
  std::vector<std::string> values(
      std::string_view key) const requires std::is_same_v<V, std::string> {
    std::vector<std::string> out;
    for (const auto& [k, v] : items_) {
      if (eq(k, key)) out.push_back(v);
    }
    return out;
  }

  const std::vector<Item>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  void reserve(std::size_t count) { items_.reserve(count); }

 private:
  static bool eq(std::string_view a, std::string_view b) {
    if constexpr (CaseInsensitive) {
      return iequals(a, b);
    } else {
      return a == b;
    }
  }
  void remove_after(typename std::vector<Item>::iterator first, std::string_view key) {
    auto tail =
        std::remove_if(first + 1, items_.end(), [&](const Item& i) { return eq(i.first, key); });
    items_.erase(tail, items_.end());
  }

  std::vector<Item> items_;
};

// Query arguments, form fields and cookies.
using Args = MultiDict<std::string>;
// Header fields: names compare case-insensitively.
using Headers = MultiDict<std::string, true>;

}  // namespace tarvo::http
