#pragma once
// Large JSON replies written straight as text, byte for byte as http::Response::json writes
// them (compact separators, keys in code point order at every level, non-ASCII as \uXXXX),
// for lists of many flat records where building the value tree first would cost more than the
// reply itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::web {

// Any JSON value in Response::json's form, without the line end.
std::string compact_json(const pyjson::Json& value);

// One object of named values; the keys are given in any order and written sorted. Reuse one
// object for many records: clear() keeps its storage.
class FlatJson {
 public:
  FlatJson& add(std::string_view key, int64_t value);
  FlatJson& add(std::string_view key, bool value);
  FlatJson& add(std::string_view key, double value);
  FlatJson& add(std::string_view key, std::string_view text);
  FlatJson& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
  FlatJson& add_null(std::string_view key);
  // JSON text made elsewhere, as it is.
  FlatJson& add_raw(std::string_view key, std::string json_text);
  template <class T>
  FlatJson& add(std::string_view key, const std::optional<T>& value) {
    return value ? add(key, *value) : add_null(key);
  }
  FlatJson& add(std::string_view key, const std::optional<int>& value) {
    return value ? add(key, static_cast<int64_t>(*value)) : add_null(key);
  }

  // Appends the object to `out`.
  void write_to(std::string& out);
  void clear() { used_ = 0; }

 private:
  std::string& slot(std::string_view key);
  std::vector<std::pair<std::string_view, std::string>> fields_;
  size_t used_ = 0;
};

}  // namespace tarvo::web
