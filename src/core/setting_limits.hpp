#pragma once
// The longest values that the settings document takes from a request. Every read of the
// settings goes through the whole file, so one oversized member slows every request.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::core {

// A name, title or description.
inline constexpr size_t SETTING_NAME_MAX = 200;
// A host name or address.
inline constexpr size_t SETTING_HOST_MAX = 255;
// A longer text: an address list, a record of a few members.
inline constexpr size_t SETTING_TEXT_MAX = 16 * 1024;
// A whole page body or script.
inline constexpr size_t SETTING_PAGE_MAX = 512 * 1024;

// Whether `value` is longer than `limit`: a text's characters, any other value's JSON text.
bool over_limit(const pyjson::Json& value, size_t limit);

// "<field> is too long" when `value` is over `limit`.
std::optional<std::string> too_long(std::string_view field, const pyjson::Json& value,
                                    size_t limit);

}  // namespace tarvo::core
