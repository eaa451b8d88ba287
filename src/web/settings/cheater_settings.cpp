#include "web/settings/cheater_settings.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "http/error.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

http::Response failed(const std::string& text) {
  log::error("Error saving cheater settings: {}", text);
  return reply(false, text, 500);
}

}  // namespace

http::Response save_cheater_settings(http::Request& request) {
  try {
    const Json& body = request.json();
    if (!body.is_object()) {
      throw std::invalid_argument("'" + std::string(pytext::type_name(body)) +
                                  "' object has no attribute 'get'");
    }
    auto sent = body.find("duration");
    std::optional<int64_t> minutes = sent == body.end() ? 0 : pytext::int_of(*sent);
    if (!minutes) return reply(false, "Invalid duration format.", 400);
    if (*minutes < 0) return reply(false, "Duration cannot be negative.", 400);
    core::update_settings([&](Json& settings) {
      settings["cheater_ban_duration_minutes"] = *minutes;
      return true;
    });
    return reply(true, "Cheater detection settings saved successfully.", 200);
  } catch (const http::HttpError& e) {
    return failed(std::string(db::shown_error_text(e)) + ": " + e.description());
  } catch (const std::exception& e) {
    return failed(db::shown_error_text(e));
  }
}

}  // namespace tarvo::web
