#pragma once
// A map from text keys that keeps its entries in the order they were first stored, as the
// traffic accounting walks its per-user maps: earlier sessions get the first pick.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvo::traffic {

template <class V>
class InsertionMap {
 public:
  using Item = std::pair<std::string, V>;

  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const std::string& key) const { return index_.contains(key); }

  // Stores `value` under `key`: in place when the key is there, else at the end.
  V& put(const std::string& key, V value) {
    auto [it, added] = index_.try_emplace(key, items_.size());
    if (added) return items_.emplace_back(key, std::move(value)).second;
    return items_[it->second].second = std::move(value);
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace tarvo::traffic
