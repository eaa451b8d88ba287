#pragma once
// What the sing-box inbound views share: their JSON replies and the role test of the API-key
// twins, and the readings of the request body (texts, the listen port, server identifiers) with
// the length tests of what they store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model_servers.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "protocols/singbox/singbox_inbound_fields.hpp"

namespace tarvo::web {

// {"success": <success>, "message": <message>} with the status.
http::Response singbox_reply(int status, bool success, const std::string& message);
// 404 "Inbound not found".
http::Response singbox_inbound_not_found();
// 403 "Permission denied" unless the API key admitted is the main admin's; nothing when it is.
std::optional<http::Response> singbox_refuse_unless_main_key(const http::Request& request);

// The JSON body as an object: a false value (null, false, 0, "", [] or {}) counts as {}; nothing
// for any other value that is not an object (answered with singbox_body_not_an_object()). A
// body that is not JSON is refused by request.json() (415 or 400).
std::optional<pyjson::Json> singbox_body_object(const http::Request& request);
// 400 "Request body must be a JSON object".
http::Response singbox_body_not_an_object();

// The value of `key`, null when absent.
const pyjson::Json& singbox_body_value(const pyjson::Json& body, const char* key);
// The text reading: a false value gives "", anything else its text form (str()), trimmed.
std::string singbox_body_text(const pyjson::Json& value);

// The listen port of a body value: int() of it (integers, numbers cut toward zero, decimal
// texts) within 1024 to 65535. Else 400 "Invalid port number".
struct SingboxPortReading {
  int port = 0;
  std::optional<http::Response> refusal{};
};
SingboxPortReading singbox_listen_port(const pyjson::Json& value);
// 400 "Port <port> is already used by another sing-box inbound" when an inbound other than
// `except_id` (any, active or not) listens on `port`.
std::optional<http::Response> singbox_refuse_port_in_use(db::UnitOfWork& uow, int port,
                                                         std::optional<int64_t> except_id = {});

// The usable server identifiers of a list, in order, a repeated one kept once where it first
// comes: the elements' text forms, trimmed, that equal "main" or begin with "node_". Empty for
// anything that is not a list.
std::vector<std::string> singbox_accepted_server_ids(const pyjson::Json& list);

// 400 "<key> is too long" for the first text that holds more characters than its column of
// singbox_inbound takes: the display name, then the type fields in their order; nothing when all
// fit.
std::optional<http::Response> singbox_refuse_too_long(
    const std::optional<std::string>& display_name, const singbox::SingboxTypeFields* fields);
// The same for server identifiers (column of singbox_server_association): "server_ids is too
// long".
std::optional<http::Response> singbox_refuse_too_long(const std::vector<std::string>& server_ids);

}  // namespace tarvo::web
