#pragma once
// A map from text keys that keeps its entries in the order they were first stored, as the
// traffic accounting walks its per-user maps: earlier sessions get the first pick. The entries
// and their keys take their room from `Alloc` (a tick's maps from the tick's own arena).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvo::traffic {

template <class V, class Alloc = std::allocator<std::pair<std::string, V>>>
class InsertionMap {
 public:
  using Key = std::basic_string<char, std::char_traits<char>,
                                typename std::allocator_traits<Alloc>::template rebind_alloc<char>>;
  using Item = std::pair<Key, V>;
  using allocator_type = typename std::allocator_traits<Alloc>::template rebind_alloc<Item>;

  InsertionMap() = default;
  explicit InsertionMap(const allocator_type& alloc) : items_(alloc) {}
  InsertionMap(const InsertionMap& other) = default;
  InsertionMap(InsertionMap&& other) = default;
  InsertionMap(const InsertionMap& other, const allocator_type& alloc)
      : items_(other.items_, alloc), index_(other.index_) {}
  InsertionMap(InsertionMap&& other, const allocator_type& alloc)
      : items_(std::move(other.items_), alloc), index_(std::move(other.index_)) {}
  InsertionMap& operator=(const InsertionMap& other) = default;
  InsertionMap& operator=(InsertionMap&& other) = default;

  V* find(std::string_view key) {
    size_t at = position(key);
    return at == npos ? nullptr : &items_[at].second;
  }
  const V* find(std::string_view key) const {
    size_t at = position(key);
    return at == npos ? nullptr : &items_[at].second;
  }
  bool contains(std::string_view key) const { return position(key) != npos; }
  // The position of `key` in the order of the entries, npos when it has none.
  size_t index_of(std::string_view key) const { return position(key); }
  const Item& item(size_t at) const { return items_[at]; }
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Stores `value` under `key`: in place when the key is there, else at the end.
  V& put(std::string_view key, V value) {
    if (size_t at = position(key); at != npos) return items_[at].second = std::move(value);
    if (!index_.empty() || items_.size() == kLinearLimit) {
      if (index_.empty())
        for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
      index_.emplace(key, items_.size());
    }
    return items_.emplace_back(key, std::move(value)).second;
  }

  void reserve(size_t entries) { items_.reserve(entries); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  // Most users have a few sessions: up to this many entries are searched in order, and only a
  // larger map builds an index.
  static constexpr size_t kLinearLimit = 8;

  size_t position(std::string_view key) const {
    if (!index_.empty()) {
      auto it = index_.find(key);
      return it == index_.end() ? npos : it->second;
    }
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].first == key) return i;
    return npos;
  }

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::vector<Item, allocator_type> items_;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> index_;
};

}  // namespace tarvo::traffic
