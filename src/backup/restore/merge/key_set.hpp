#pragma once
// A set of byte strings (the encoded keys of the merge's history entries) held in one buffer:
// one allocation for many thousand keys where a set of strings takes two a key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::backup {

class KeySet {
 public:
  // Room for `count` keys without growing the table.
  void reserve(size_t count) {
    starts_.reserve(count + 1);
    if (count * 2 > slots_.size()) rehash(count * 2);
  }
  size_t size() const { return starts_.size() - 1; }
  bool contains(std::string_view key) const {
    if (slots_.empty()) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash(key) & mask;; at = (at + 1) & mask) {
      const uint32_t slot = slots_[at];
      if (slot == 0) return false;
      if (key_at(slot - 1) == key) return true;
    }
  }
  // False when the set held the key already.
  bool insert(std::string_view key) {
    if (contains(key)) return false;
    if ((size() + 1) * 2 > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
    bytes_.append(key);
    starts_.push_back(bytes_.size());
    place(static_cast<uint32_t>(size() - 1));
    return true;
  }

 private:
  static size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  std::string_view key_at(uint32_t index) const {
    return std::string_view(bytes_).substr(starts_[index], starts_[index + 1] - starts_[index]);
  }
  void place(uint32_t index) {
    const size_t mask = slots_.size() - 1;
    size_t at = hash(key_at(index)) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = index + 1;
  }
  void rehash(size_t at_least) {
    size_t size = 16;
    while (size < at_least) size *= 2;
    slots_.assign(size, 0);
    for (uint32_t i = 0; i + 1 < starts_.size(); ++i) place(i);
  }

  std::string bytes_;
  // Where each key begins in bytes_, and the end of the last.
  std::vector<size_t> starts_ = {0};
  // Open addressing: a key's index + 1, or 0 for a free slot.
  std::vector<uint32_t> slots_;
};

}  // namespace tarvo::backup
