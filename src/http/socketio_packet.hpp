#pragma once
// The text packets of the live-event channel: Engine.IO packets (type digit, data) as a polling
// body or a WebSocket message carries them, and the Socket.IO packets (type digit, namespace,
// ack id, JSON data) inside their message packets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::http::socketio {

enum class PacketType : int {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

enum class EngineType : int {
  open = 0,
  close = 1,
  ping = 2,
  pong = 3,
  message = 4,
  upgrade = 5,
  noop = 6,
};

struct EnginePacket {
  EngineType type = EngineType::noop;
  std::string_view data;  // what follows the type digit, within the packet's text
};

// The packets of a polling body are separated by this byte.
inline constexpr char kRecordSeparator = '\x1e';

// The packets of a polling body, in order, empty ones included ("" gives one empty packet).
std::vector<std::string_view> split_payload(std::string_view body);

// One Engine.IO text packet; nullopt for an empty text or an unknown type.
std::optional<EnginePacket> parse_engine_packet(std::string_view text);

struct Packet {
  PacketType type = PacketType::connect;
  std::string nsp = "/";
  std::optional<std::uint64_t> id{};
  pyjson::Json data{};  // null when the packet carries none
};

// Reads one Socket.IO packet; nullopt when the text is not one (unknown type, bad ack id,
// data that does not parse or is nested deeper than pyjson::kMaxDepth).
std::optional<Packet> parse_packet(std::string_view text);

// The text of a packet: type digit, "<nsp>," unless the namespace is "/", ack id, JSON data
// (compact; left out when null).
std::string encode_packet(const Packet& packet);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than refused.
std::string dump_json(const pyjson::Json& value);

}  // namespace tarvo::http::socketio
