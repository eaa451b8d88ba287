// The forwarding headers a proxy on this host sets, as any client may send them: the input's
// first line is the X-Forwarded-For value (absent when the input has no line break) and the
// rest the X-Real-IP value. Whatever they hold, the client address is the peer itself or an
// address in canonical form; a peer that is not loopback is never replaced, nor any peer when
// no header is named.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multidict.hpp"
#include "web/request/client_address.hpp"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  http::Headers headers;
  std::size_t line_end = input.find('\n');
  if (line_end != std::string_view::npos) {
    headers.add("X-Forwarded-For", std::string(input.substr(0, line_end)));
    headers.add("X-Real-IP", std::string(input.substr(line_end + 1)));
  } else {
    headers.add("X-Real-IP", std::string(input));
  }
  for (web::ForwardingHeader header :
       {web::ForwardingHeader::forwarded_for, web::ForwardingHeader::real_ip}) {
    const std::string client = web::client_address("127.0.0.1", headers, header);
    if (client != "127.0.0.1" && web::canonical_ip_address(client) != client) std::abort();
    if (web::client_address("198.51.100.20", headers, header) != "198.51.100.20") std::abort();
  }
  if (web::client_address("127.0.0.1", headers, web::ForwardingHeader::none) != "127.0.0.1") {
    std::abort();
  }
  (void)web::is_loopback_address(input);
  return 0;
}
