/*
 * Judges keys, identifiers and tokens by their form alone: Base64 values are decoded and their
 * bytes counted, the others are tested character by character. A value that fits gives
 * std::nullopt, any other a message with the field's name and the value through shown().
 */
#include "core/rules/keys.hpp"

#include <optional>
#include <string>

#include "base/crypto.hpp"

namespace tarvo::rules {
namespace {

bool hex_digit(char c, bool lower_only) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
}

}  // namespace

Refusal wireguard_key(std::string_view field, std::string_view text) {
  // 32 bytes always encode to 44 characters: ten groups of 3 bytes give 40, and the last 2 bytes
  // give 3 more and one "=".
  if (text.size() == 44) {
    if (std::optional<std::string> bytes = crypto::b64decode_strict(text);
        bytes && bytes->size() == 32) {
      return std::nullopt;
    }
  }
  return std::string(field) + " must be a WireGuard key (the Base64 of 32 bytes) (" + shown(text) +
         ")";
}

Refusal uuid(std::string_view field, std::string_view text) {
  bool whole = text.size() == 36;
  // Hyphens are required at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere. The
  // version digit is not tested.
  for (size_t i = 0; whole && i < text.size(); ++i) {
    whole = (i == 8 || i == 13 || i == 18 || i == 23) ? text[i] == '-' : hex_digit(text[i], false);
  }
  if (whole) return std::nullopt;
  return std::string(field) + " must be a UUID such as 123e4567-e89b-42d3-a456-426614174000 (" +
         shown(text) + ")";
}

Refusal lower_hex(std::string_view field, std::string_view text, size_t length) {
  bool whole = text.size() == length;
  // Upper case is refused: with length 4, "00af" passes and "00AF" does not.
  for (char c : text) whole = whole && hex_digit(c, true);
  if (whole) return std::nullopt;
  return std::string(field) + " must be " + std::to_string(length) +
         " lower-case hexadecimal digits (" + shown(text) + ")";
}

Refusal base64_of(std::string_view field, std::string_view text, size_t bytes) {
  // Counts decoded bytes, not characters: 16 bytes arrive as 24 characters.
  if (std::optional<std::string> decoded = crypto::b64decode_strict(text);
      decoded && decoded->size() == bytes) {
    return std::nullopt;
  }
  return std::string(field) + " must be the Base64 of " + std::to_string(bytes) + " bytes (" +
         shown(text) + ")";
}

Refusal url_safe_token(std::string_view field, std::string_view text) {
  bool whole = !text.empty();
  for (char c : text) {
    whole = whole && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_');
  }
  if (whole) return std::nullopt;
  return std::string(field) + " must be a token of letters, digits, \"-\" and \"_\" (" +
         shown(text) + ")";
}

}  // namespace tarvo::rules
