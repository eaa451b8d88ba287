// One Socket.IO packet as a client sends it inside an Engine.IO message. A packet that reads
// (other than a binary one, whose attachments are not taken) is written back by encode_packet
// to a text that reads to the same packet, where its data leaves no doubt about where the ack
// id ends (data that is no bare number).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/socketio_packet.hpp"

using namespace tarvo::http::socketio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto packet = parse_packet(text);
  if (!packet || packet->type == PacketType::binary_event ||
      packet->type == PacketType::binary_ack || packet->data.is_number() ||
      packet->data.is_boolean()) {
    return 0;
  }
  auto again = parse_packet(encode_packet(*packet));
  if (!again || again->type != packet->type || again->nsp != packet->nsp ||
      again->id != packet->id || dump_json(again->data) != dump_json(packet->data)) {
    std::abort();
  }
  return 0;
}
