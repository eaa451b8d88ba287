#include "web/instances/cisco_settings.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "http/error.hpp"
#include "protocols/l2tp_cisco/ocserv_port.hpp"
#include "web/request/field_error.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr int64_t kDefaultCiscoPort = 4443;

// A value that is a whole number but does not fit the integers we keep: out of any port range.
constexpr int64_t kOutOfRange = -1;

// Python int() of the sent port: nothing for a text that is not an integer; an integer too
// large to keep reads as kOutOfRange. Any other value is the client's wrongly typed field.
std::optional<int64_t> port_value(const Json& port) {
  if (port.is_string()) {
    const std::string& text = port.get_ref<const std::string&>();
    if (std::optional<int64_t> value = pytext::to_int(text)) return value;
    std::string digits = pytext::strip(text);
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.erase(0, 1);
    if (pytext::isdecimal(digits)) return kOutOfRange;
    return std::nullopt;
  }
  if (port.is_number_float()) {
    double value = port.get<double>();
    if (!std::isfinite(value)) refuse_field("port", "a port number (1-65535)");
  }
  if (port.is_number() || port.is_boolean()) return pytext::int_of(port).value_or(kOutOfRange);
  refuse_field("port", "a port number (1-65535)");
}

}  // namespace

http::Response save_cisco_settings(http::Request& request) {
  try {
    Json body = request.json();
    object_or_refuse(body);
    auto sent = body.find("port");
    std::optional<int64_t> port = port_value(sent == body.end() ? Json(kDefaultCiscoPort) : *sent);
    if (!port) return reply(false, "Invalid format.", 400);
    if (*port < 1 || *port > 65535) return reply(false, "Invalid port number.", 400);
    core::update_settings([&](Json& settings) {
      settings["cisco_default_port"] = *port;
      return true;
    });
    const std::string text = std::to_string(*port);
    if (!l2tp_cisco::apply_ocserv_port(*port)) {
      return reply(true, "Default port saved as " + text + " (Service not found locally).");
    }
    return reply(true, "Cisco port changed to " + text + " and service restarted successfully.");
  } catch (const FieldError& e) {
    return field_error_reply(e);
  } catch (const http::HttpError& e) {
    // A body that is not JSON is the client's to mend, never a server error.
    return reply(false,
                 e.status() == 415
                     ? "The request body must be JSON (Content-Type: application/json)."
                     : "the body must be a JSON object",
                 e.status());
  } catch (const std::exception& e) {
    log::error("Error saving Cisco settings: {}", e.what());
    return reply(false, db::shown_error_text(e), 500);
  }
}

}  // namespace tarvo::web
