#pragma once
// The two readers behind loads() and what they share: members of an object being read, numbers
// kept as their text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::pyjson::detail {

// Members of an object being read, in the order of their first occurrence. A repeated key keeps
// its first place and takes the last value, as in a Python dict. nlohmann's ordered object
// finds a key by a linear search, which makes a store of n entries cost n^2; here objects beyond
// a few keys get a hash index. The keys are not const yet, so that growing the list moves them
// instead of copying every value (as a vector of the object's own pairs would).
class ObjectMembers {
 public:
  // Where the value of `key` goes.
  Json* slot(std::string_view key) {
    size_t count = members_.size();
    if (count < kIndexFrom) {
      for (auto& [name, value] : members_)
        if (name == key) return &value;
      members_.emplace_back(std::string(key), nullptr);
      if (members_.size() == kIndexFrom) rebuild(4 * kIndexFrom);
      return &members_.back().second;
    }
    size_t hash = std::hash<std::string_view>{}(key);
    std::uint64_t tag = hash >> 32 << 32;
    size_t mask = table_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      std::uint64_t entry = table_[i];
      if (entry == 0) {
        table_[i] = tag | (count + 1);
        members_.emplace_back(std::string(key), nullptr);
        if (2 * members_.size() > table_.size()) rebuild(2 * table_.size());
        return &members_.back().second;
      }
      if ((entry & kTagBits) != tag) continue;
      auto& member = members_[(entry & ~kTagBits) - 1];
      if (member.first == key) return &member.second;
    }
  }

  // Moves the members into `object` (an object value) and leaves this list empty for reuse.
  void finish(Json& object) {
    auto& target = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    target.reserve(members_.size());
    for (auto& [key, value] : members_) target.emplace_back(std::move(key), std::move(value));
    clear();
  }

  // Drops the members read so far, keeping the memory for the next object.
  void clear() {
    members_.clear();
    table_.clear();
  }

 private:
  static constexpr size_t kIndexFrom = 16;  // smaller objects are searched linearly

  static constexpr std::uint64_t kTagBits = ~std::uint64_t{0} << 32;

  // An open-addressing table, at most half full, of member positions + 1 (0: free) in the low
  // half of each entry and the high half of the key's hash in the upper one, so that a probe
  // looks at another member's key only when the hashes nearly match.
  void rebuild(size_t size) {
    table_.assign(size, 0);
    size_t mask = size - 1;
    for (size_t position = 0; position < members_.size(); ++position) {
      size_t hash = std::hash<std::string_view>{}(members_[position].first);
      size_t i = hash & mask;
      while (table_[i] != 0) i = (i + 1) & mask;
      table_[i] = (hash >> 32 << 32) | (position + 1);
    }
  }

  std::vector<std::pair<std::string, Json>> members_;
  std::vector<std::uint64_t> table_;
};

// A number held as its text (LoadOptions::keep_number_text).
inline Json number_text(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
}

// The document read by the fast reader, or nothing when it leaves the text to the careful one:
// a document that is not a list or an object, any fault, and the rare corners (numbers beyond
// the double range, nesting near the limit). For the texts it reads it gives what the careful
// reader gives.
std::optional<Json> fast_loads(std::string_view text, bool keep_number_text);

// The careful reader alone: every text loads() takes, and the error with its place for a
// faulty one. Throws ParseError.
Json careful_loads(std::string_view text, bool keep_number_text);

}  // namespace tarvo::pyjson::detail
