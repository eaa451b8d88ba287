// One share link as an admin pastes it or a subscription lists it, through the dispatch by
// scheme and through the URL reading every parser shares. A link gives an outbound whose tag is
// its object's "tag" and that dumps() writes, or a failure with a text; never nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/pyjson.hpp"
#include "router/share_link.hpp"
#include "router/share_links.hpp"

using namespace tarvo;
using namespace tarvo::router;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  ShareLinkResult result = routing_parse_node_link(link);
  if (const auto* outbound = std::get_if<ShareLinkOutbound>(&result)) {
    if (!outbound->outbound.is_object() || outbound->outbound.value("tag", "") != outbound->tag) {
      std::abort();
    }
    (void)pyjson::dumps(outbound->outbound);
  } else if (const auto* failure = std::get_if<ShareLinkFailure>(&result)) {
    if (failure->message.empty()) std::abort();
  } else {
    std::abort();
  }
  try {
    SplitLink split = split_share_link(link);
    (void)split.port_or_443();
    (void)read_query(split.query);
    (void)percent_decode(split.fragment);
  } catch (const ShareLinkError&) {
  }
  return 0;
}
