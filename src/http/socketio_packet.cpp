/*
 * Turns packet text into structures and back, in two layers: a polling body is split into
 * Engine.IO packets, and the data of a message packet is read as a Socket.IO packet. Splitting and
 * the Engine.IO parse return views into the caller's text, which must outlive them, while a parsed
 * Socket.IO packet owns its strings. Malformed text gives nullopt rather than an exception.
 */
#include "http/socketio_packet.hpp"

#include <charconv>

namespace tarvo::http::socketio {

std::optional<Packet> parse_packet(std::string_view text) {
  // The range check is what makes the cast below yield a named PacketType.
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  Packet packet;
  packet.type = static_cast<PacketType>(text[0] - '0');
  // `at` marks the start of the unread text, and each optional part moves it on. In 2/chat,13["x"]
  // it goes from 1 to 7 past the namespace, then to 9 past the id, leaving ["x"] as data.
  std::size_t at = 1;
  if (packet.type == PacketType::binary_event || packet.type == PacketType::binary_ack) {
    // "<attachments>-" comes first; the attachments themselves are not taken.
    std::size_t dash = text.find('-', at);
    if (dash == std::string_view::npos) return std::nullopt;
    at = dash + 1;
  }
  if (at < text.size() && text[at] == '/') {
    std::size_t comma = text.find(',', at);
    // Without a comma the namespace runs to the end: "1/chat" is a disconnect from /chat with no
    // id or data.
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    packet.nsp = std::string(text.substr(at, end - at));
    at = comma == std::string_view::npos ? text.size() : comma + 1;
  }
  std::size_t digits = at;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits > at) {
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + digits, id);
    // Digits too large for 64 bits refuse the whole packet instead of giving a wrapped id.
    if (ec != std::errc() || end != text.data() + digits) return std::nullopt;
    packet.id = id;
    at = digits;
  }
  if (at < text.size()) {
    // The reader of every outside JSON, with its depth limit: a client's deeply nested data
    // must not reach the recursive copies and writers of the handlers.
    try {
      packet.data = pyjson::loads(text.substr(at));
    } catch (const pyjson::ParseError&) {
      return std::nullopt;
    }
  }
  return packet;
}

std::vector<std::string_view> split_payload(std::string_view body) {
  std::vector<std::string_view> packets;
  while (true) {
    std::size_t end = body.find(kRecordSeparator);
    // With no separator left, `end` is npos and substr takes the rest. A trailing separator
    // therefore yields a last, empty packet, which parse_engine_packet() refuses.
    packets.push_back(body.substr(0, end));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return packets;
}

std::optional<EnginePacket> parse_engine_packet(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  return EnginePacket{.type = static_cast<EngineType>(text[0] - '0'), .data = text.substr(1)};
}

std::string encode_packet(const Packet& packet) {
  std::string text(1, static_cast<char>('0' + static_cast<int>(packet.type)));
  // The comma is what ends the namespace for parse_packet(); without it the id and data would be
  // read as part of the name.
  if (packet.nsp != "/") text += packet.nsp + ",";
  if (packet.id) text += std::to_string(*packet.id);
  if (!packet.data.is_null()) text += dump_json(packet.data);
  return text;
}

std::string dump_json(const pyjson::Json& value) {
  // The default error handler would throw on invalid UTF-8; -1 keeps the text on one line, and
  // false leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, pyjson::Json::error_handler_t::replace);
}

}  // namespace tarvo::http::socketio
