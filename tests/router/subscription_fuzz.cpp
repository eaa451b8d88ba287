// A subscription body as a subscription URL answers it (already trimmed, as the fetch hands it
// on): plain share links or Base64 of them, read into lines and each line into an outbound. The
// lines are trimmed and never blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/pytext.hpp"
#include "router/share_links.hpp"
#include "router/subscription.hpp"

using namespace tarvo;
using namespace tarvo::router;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body = pytext::strip(std::string(reinterpret_cast<const char*>(data), size));
  (void)routing_looks_like_links(body);
  for (const std::string& line : routing_subscription_lines(body)) {
    if (line.empty() || pytext::strip(line) != line) std::abort();
    (void)routing_parse_node_link(line);
  }
  return 0;
}
