#include "web/request/host_text_checks.hpp"

#include "core/rules/network.hpp"

namespace tarvo::web {

std::optional<std::string> host_refusal(std::string_view host, const HostRefusals& messages) {
  // The host rule of the columns that keep one (core/rules), in the words of the form.
  switch (rules::host_fault(host)) {
    case rules::HostFault::scheme:
      return messages.scheme;
    case rules::HostFault::slash:
      return messages.slash;
    case rules::HostFault::format:
      return messages.format;
    case rules::HostFault::none:
      break;
  }
  return std::nullopt;
}

}  // namespace tarvo::web
