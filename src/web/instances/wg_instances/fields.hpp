#pragma once
// What the WireGuard instance views share: the readings of body values (text, integer, server
// identifiers), the length and network tests of what they store, and their JSON replies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/object_api_body.hpp"

namespace tarvo::web {

// Column sizes of wireguard_instance and wireguard_server_association.
inline constexpr size_t WG_DISPLAY_NAME_MAX = 100;
inline constexpr size_t WG_DNS_MAX = 255;
inline constexpr size_t WG_SERVER_IDENTIFIER_MAX = 50;
// An interface name's limit.
inline constexpr size_t WG_INSTANCE_NAME_MAX = 15;

// The items joined by ", ".
std::string wg_join(const std::vector<std::string>& items);

// The integer reading (int() of the value: integers, numbers cut toward zero, booleans, decimal
// texts), limited to the range of the integer columns; nothing for anything else.
std::optional<int> wg_body_int(const pyjson::Json& value);
// A text that becomes a line of users' client files: without U+0000 to U+001F and U+007F, then
// trimmed.
std::string wg_client_line_text(std::string_view text);

// An IPv4 or IPv6 network as Python's ip_network(text, strict=False) reads it (host bits may be
// set; a bare address is a network of that one address; IPv4 also with a netmask).
bool wg_ip_network_ok(std::string_view text);

// The node id of a "node_<id>" identifier (the text after the first "_" read by int()); throws
// std::invalid_argument when it is no integer.
int64_t wg_server_node_id(const std::string& server_identifier);

}  // namespace tarvo::web
