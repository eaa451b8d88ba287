#pragma once
// The text packets of the live-event channel: Socket.IO packets (type digit, namespace, ack id,
// JSON data) as they travel inside Engine.IO message packets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

struct Packet {
  PacketType type = PacketType::connect;
  std::string nsp = "/";
  std::optional<std::uint64_t> id{};
  pyjson::Json data{};  // null when the packet carries none
};

// Reads one Socket.IO packet; nullopt when the text is not one (unknown type, bad ack id,
// data that does not parse).
std::optional<Packet> parse_packet(std::string_view text);

// The text of a packet: type digit, "<nsp>," unless the namespace is "/", ack id, JSON data
// (compact; left out when null).
std::string encode_packet(const Packet& packet);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than refused.
std::string dump_json(const pyjson::Json& value);

}  // namespace tarvo::http::socketio
