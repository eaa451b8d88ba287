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

namespace tarvo::web {

// Column sizes of wireguard_instance and wireguard_server_association.
inline constexpr size_t WG_DISPLAY_NAME_MAX = 100;
inline constexpr size_t WG_DNS_MAX = 255;
inline constexpr size_t WG_SERVER_IDENTIFIER_MAX = 50;
// An interface name's limit.
inline constexpr size_t WG_INSTANCE_NAME_MAX = 15;

// The items joined by ", ".
std::string wg_join(const std::vector<std::string>& items);

// {"success": <success>, "message": <message>} with the status.
http::Response wg_reply(int status, bool success, const std::string& message);
// 403 "Permission denied" unless the API key admitted is the main admin's; nothing when it is.
std::optional<http::Response> wg_refuse_unless_main_key(const http::Request& request);

// The JSON body as an object: a false value (null, false, 0, "", [] or {}) counts as {};
// nothing for any other value that is not an object. A body that is not JSON is refused by
// request.json() (415 or 400).
std::optional<pyjson::Json> wg_body_object(const http::Request& request);
// 400 "Request body must be a JSON object".
http::Response wg_body_not_an_object();

// The value of `key`, null when absent.
const pyjson::Json& wg_body_value(const pyjson::Json& body, const char* key);
// The text reading: a false value gives "", anything else its text form, trimmed.
std::string wg_body_text(const pyjson::Json& value);
// The integer reading (int() of the value: integers, numbers cut toward zero, booleans, decimal
// texts), limited to the range of the integer columns; nothing for anything else.
std::optional<int> wg_body_int(const pyjson::Json& value);
// A text that becomes a line of users' client files: without U+0000 to U+001F and U+007F, then
// trimmed.
std::string wg_client_line_text(std::string_view text);

// Its length in characters (code points; an ill-formed byte counts as one).
size_t wg_text_length(std::string_view text);
// 400 "<key> is too long" when the text holds more than `limit` characters.
std::optional<http::Response> wg_refuse_too_long(const char* key, std::string_view text,
                                                 size_t limit);

// An IPv4 or IPv6 network as Python's ip_network(text, strict=False) reads it (host bits may be
// set; a bare address is a network of that one address; IPv4 also with a netmask).
bool wg_ip_network_ok(std::string_view text);

// The accepted server identifiers of a list, in order, each once: the elements' text forms,
// trimmed, that equal "main" or begin with "node_".
std::vector<std::string> wg_accepted_server_ids(const pyjson::Json& list);
// The node id of a "node_<id>" identifier (the text after the first "_" read by int()); throws
// std::invalid_argument when it is no integer.
int64_t wg_server_node_id(const std::string& server_identifier);

}  // namespace tarvo::web
