#include "web/nodes/form_checks.hpp"

#include <climits>
#include <stdexcept>
#include <string>

#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "web/request/host_text_checks.hpp"

namespace tarvo::web {

std::optional<std::string> node_address_refusal(std::string_view address) {
  static constexpr HostRefusals node_messages = {
      "Please enter ONLY the Domain or IP (Remove http:// or https://)",
      "Please remove \"/\" characters. Only Domain or IP allowed.",
      "Invalid Address! Use format like: node.example.com or 1.2.3.4 (No spaces or ports)"};
  if (address.empty()) return std::nullopt;
  return host_refusal(address, node_messages);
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
