#include "core/safe_names.hpp"

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"

namespace tarvo::core {
namespace {

const regex::Regex& safe_username_re() {
  static const regex::Regex pattern("[A-Za-z0-9_.-]{1,64}");
  return pattern;
}

// Code points of UTF-8 text; invalid bytes count one each.
size_t code_points(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

bool is_safe_username(std::string_view username) {
  // A leading '-' would read as an option to the programs the name is handed to.
  if (username.empty() || username == "." || username == ".." || username.front() == '-') {
    return false;
  }
  return safe_username_re().fullmatch(username).has_value();
}

bool is_safe_username(const std::optional<std::string>& username) {
  return username && is_safe_username(std::string_view(*username));
}

bool is_safe_credential(std::string_view value) {
  if (value.empty()) return true;
  if (code_points(value) > 128) return false;
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127 || c == '"' || c == '\'' || c == ':') return false;
  }
  return true;
}

bool is_safe_credential(const std::optional<std::string>& value) {
  return !value || is_safe_credential(std::string_view(*value));
}

std::string generate_l2tp_password(int length) {
  if (length <= 0) return "";
  return crypto::random_text(static_cast<size_t>(length),
                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

}  // namespace tarvo::core
