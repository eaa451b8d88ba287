#include "web/node_form_checks.hpp"

#include <climits>
#include <stdexcept>
#include <string>

#include "base/pytext.hpp"
#include "base/regex.hpp"

namespace tarvo::web {

std::optional<std::string> node_address_refusal(std::string_view address) {
  if (address.empty()) return std::nullopt;
  const std::string lowered = pytext::lower(address);
  if (lowered.starts_with("http://") || lowered.starts_with("https://")) {
    return "Please enter ONLY the Domain or IP (Remove http:// or https://)";
  }
  if (address.find('/') != std::string_view::npos) {
    return "Please remove \"/\" characters. Only Domain or IP allowed.";
  }
  if (!regex::fullmatch("[a-zA-Z0-9.-]+", address)) {
    return "Invalid Address! Use format like: node.example.com or 1.2.3.4 (No spaces or ports)";
  }
  return std::nullopt;
}

bool allowed_ips_characters_valid(std::string_view text) {
  return regex::fullmatch(R"([0-9a-fA-F\.:/\s,]+)", text);
}

std::optional<int> digits_value(std::string_view text) {
  if (!pytext::isdecimal(text)) return std::nullopt;
  std::optional<int64_t> number = pytext::to_int(text);
  if (!number || *number > INT_MAX) {
    throw std::out_of_range("integer out of range: " + std::string(text));
  }
  return static_cast<int>(*number);
}

}  // namespace tarvo::web
