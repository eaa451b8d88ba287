#pragma once
// The rules of the keys, identifiers and tokens the panel makes and stores: WireGuard keys, the
// users' sing-box UUIDs and passwords, the subscription token salt, the API keys.
#include <cstddef>
#include <string_view>

#include "core/rules/text.hpp"

namespace tarvo::rules {

// A WireGuard key: the standard Base64 of 32 bytes (44 characters, one "=").
Refusal wireguard_key(std::string_view field, std::string_view text);
// A UUID in its 36-character text form (8-4-4-4-12 hexadecimal digits).
Refusal uuid(std::string_view field, std::string_view text);
// Exactly `length` lower-case hexadecimal digits (the token salt: 16, from 8 random bytes).
Refusal lower_hex(std::string_view field, std::string_view text, size_t length);
// The standard Base64 of `bytes` random bytes (a sing-box password: 16).
Refusal base64_of(std::string_view field, std::string_view text, size_t bytes);
// A token of the URL-safe Base64 alphabet (letters, digits, "-" and "_"), not empty.
Refusal url_safe_token(std::string_view field, std::string_view text);

}  // namespace tarvo::rules
