#include "web/settings/filename_format_routes.hpp"

#include <exception>
#include <stdexcept>

#include "base/log.hpp"
#include "core/rules/settings.hpp"
#include "core/setting_limits.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "protocols/openvpn/download_file_name.hpp"
#include "protocols/openvpn/filename_format_setting.hpp"
#include "web/request/field_error.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

}  // namespace

http::Response get_filename_format(http::Request&) {
  Json tags = Json::array();
  for (const openvpn::FilenameTag& tag : openvpn::FILENAME_TAGS) {
    tags.push_back({{"name", tag.label}, {"value", tag.value}});
  }
  return http::Response::json({{"success", true},
                               {"current_format", openvpn::filename_format(core::load_settings())},
                               {"available_tags", std::move(tags)}});
}

http::Response save_filename_format(http::Request& request) {
  try {
    const Json& body = object_or_refuse(request.json());
    const Json format = body.contains("format") ? body.at("format") : Json::array();
    if (!format.is_array()) return reply(false, "Invalid format data.", 400);
    for (const Json& part : format) {
      if (!part.is_object()) refuse_field("format", "a list of parts (JSON objects)");
    }
    if (auto refusal = refuse_too_long_value("format", format, core::SETTING_TEXT_MAX))
      return *refusal;
    if (auto unknown = openvpn::first_unknown_tag(format)) {
      return reply(false, "Invalid tag: " + *unknown, 400);
    }
    // Its texts are parts of the profiles' file names: by the member's rule.
    if (auto refused =
            rules::setting_refusal("ovpn_filename_format", format, pyjson::Json::object())) {
      return reply(false, *refused, 400);
    }
    core::update_settings([&](Json& settings) {
      settings[openvpn::FILENAME_FORMAT_KEY] = format;
      return true;
    });
    return reply(true, "Filename format saved!", 200);
  } catch (const FieldError& e) {
    return field_error_reply(e);
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         std::string("Error saving filename format: ") + e.what(), e);
    return reply(false, db::shown_error_text(e), 500);
  }
}

}  // namespace tarvo::web
