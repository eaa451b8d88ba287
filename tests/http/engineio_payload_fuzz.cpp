// A polling body as a client posts it: Engine.IO packets between record separators, the
// Socket.IO packets inside their messages. The pieces put back together with the separator
// give the body again, and every packet's data lies within its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/socketio_packet.hpp"

using namespace tarvo::http::socketio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string joined;
  bool first = true;
  for (std::string_view text : split_payload(body)) {
    if (!first) joined += kRecordSeparator;
    first = false;
    joined += text;
    auto packet = parse_engine_packet(text);
    if (!packet) continue;
    if (packet->data.data() != text.data() + 1 || packet->data.size() + 1 != text.size()) {
      std::abort();
    }
    if (packet->type == EngineType::message) {
      if (auto message = parse_packet(packet->data)) (void)encode_packet(*message);
    }
  }
  if (joined != body) std::abort();
  return 0;
}
