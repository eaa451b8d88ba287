#include "core/rules/text.hpp"

#include "base/line_text.hpp"
#include "base/pytext.hpp"

namespace tarvo::rules {

std::string shown(std::string_view text) {
  constexpr size_t kShown = 40;
  const std::string head = pytext::head(text, kShown);
  return pytext::repr_str(head) + (head.size() < text.size() ? "..." : "");
}

Refusal one_line(std::string_view field, std::string_view text) {
  if (std::optional<std::string> breaker = line_text::line_breaker(text)) {
    return std::string(field) + " must be one line without control characters (it holds " +
           *breaker + ")";
  }
  return std::nullopt;
}

Refusal free_text(std::string_view field, std::string_view text) {
  if (std::optional<std::string> stray = line_text::stray_control(text)) {
    return std::string(field) +
           " must hold no control character but line breaks and tabs (it holds " + *stray + ")";
  }
  return std::nullopt;
}

Refusal one_of(std::string_view field, std::string_view text,
               std::initializer_list<std::string_view> names) {
  std::string listed;
  for (std::string_view name : names) {
    if (name == text) return std::nullopt;
    listed += (listed.empty() ? "" : ", ") + std::string(name);
  }
  return std::string(field) + " must be one of " + listed + " (" + shown(text) + ")";
}

}  // namespace tarvo::rules
