#include "web/request/host_text_checks.hpp"

#include "base/pytext.hpp"
#include "base/regex.hpp"

namespace tarvo::web {

std::optional<std::string> host_refusal(std::string_view host, const HostRefusals& messages) {
  const std::string lowered = pytext::lower(host);
  if (lowered.starts_with("http://") || lowered.starts_with("https://")) return messages.scheme;
  if (host.find('/') != std::string_view::npos) return messages.slash;
  if (!regex::fullmatch("[a-zA-Z0-9.-]+", host)) return messages.format;
  return std::nullopt;
}

}  // namespace tarvo::web
