/*
 * Measures one value against a limit and returns the complaint as text, or nothing, so the caller
 * decides how to refuse.
 */
#include "core/setting_limits.hpp"

#include "base/pytext.hpp"

namespace tarvo::core {

bool over_limit(const pyjson::Json& value, size_t limit) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Bytes are never fewer than characters, so short texts skip the cut; 200 two-byte letters
    // (400 bytes) still pass a limit of 200.
    return text.size() > limit && pytext::head(text, limit).size() != text.size();
  }
  if (value.is_number() || value.is_boolean() || value.is_null()) return false;
  // Counts bytes here, brackets and quotes included.
  return pyjson::dumps(value).size() > limit;
}

std::optional<std::string> too_long(std::string_view field, const pyjson::Json& value,
                                    size_t limit) {
  if (!over_limit(value, limit)) return std::nullopt;
  return std::string(field) + " is too long";
}

}  // namespace tarvo::core
