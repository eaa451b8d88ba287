#include "web/instances/wg1_settings.hpp"

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "core/rules/settings.hpp"
#include "core/setting_limits.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "protocols/wireguard/wg1/port_change.hpp"
#include "web/instances/wg_instances/fields.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The values of one request, each from the first source that gives a non-empty one.
class Sources {
 public:
  explicit Sources(http::Request& request) : form_(request.form()) {
    const Json& sent = request.json_silent();
    if (pytext::truthy(sent)) data_ = sent;
    if (!data_.is_object()) {
      throw std::invalid_argument(std::string("'") + pytext::type_name(data_) +
                                  "' object has no attribute 'get'");
    }
  }

  // The port as text (any JSON value as Python's str() writes it), trimmed.
  std::string port() const {
    for (const char* key : {"port", "wg1_default_port"}) {
      auto it = data_.find(key);
      if (it != data_.end() && pytext::truthy(*it)) return pytext::strip(pytext::str(*it));
    }
    for (const char* key : {"port", "wg1_default_port"}) {
      if (const std::string* value = form_.get(key); value && !value->empty()) {
        return pytext::strip(*value);
      }
    }
    return "";
  }

  // A text value, trimmed; a non-empty JSON value of another type cannot be trimmed.
  std::string text(const char* key) const {
    auto it = data_.find(key);
    if (it != data_.end() && pytext::truthy(*it)) {
      if (!it->is_string()) {
        throw std::invalid_argument(std::string("'") + pytext::type_name(*it) +
                                    "' object has no attribute 'strip'");
      }
      return pytext::strip(it->get_ref<const std::string&>());
    }
    const std::string* value = form_.get(key);
    return value ? pytext::strip(*value) : std::string();
  }

 private:
  const http::Args& form_;
  Json data_ = Json::object();
};

// The integer value of a text of decimal digits; one too large to keep throws.
int64_t digits_value(const std::string& digits) {
  std::optional<int64_t> value = pytext::to_int(digits);
  if (!value) throw std::overflow_error("the value " + digits + " is too large");
  return *value;
}

// AllowedIPs without control characters, trimmed, each comma with one blank after it; nothing
// when the result holds anything but hexadecimal digits, dots, colons, slashes, white space and
// commas.
std::optional<std::string> cleaned_allowed_ips(const std::string& sent) {
  static const regex::Regex comma(R"(\s*,\s*)");
  static const regex::Regex allowed(R"([0-9a-fA-F.:/\s,]+)");
  std::string cleaned =
      comma.sub(wg_client_line_text(sent), [](const regex::Match&) { return std::string(", "); });
  if (!allowed.fullmatch(cleaned)) return std::nullopt;
  return cleaned;
}

}  // namespace

http::Response save_wg1_settings(http::Request& request, db::Database& db) {
  try {
    Sources sent(request);
    const std::string port_text = sent.port();
    const std::string dns = sent.text("wg1_dns");
    const std::string mtu = sent.text("wg1_mtu");
    const std::string keepalive = sent.text("wg1_keepalive");
    const std::string allowed_ips = sent.text("wg1_allowed_ips");

    if (!pytext::isdecimal(port_text)) return reply(false, "Invalid WireGuard port.", 400);
    for (const auto& [field, text] : {std::pair{"wg1_dns", &dns},
                                      {"wg1_mtu", &mtu},
                                      {"wg1_keepalive", &keepalive},
                                      {"wg1_allowed_ips", &allowed_ips}}) {
      if (auto refusal = refuse_too_long(field, *text, core::SETTING_TEXT_MAX)) return *refusal;
    }
    const int64_t port = pytext::to_int(port_text).value_or(0);
    if (port < 1 || port > 65535) {
      return reply(false, "WireGuard port must be between 1 and 65535.", 400);
    }
    std::optional<std::string> cleaned_ips;
    if (!allowed_ips.empty()) {
      cleaned_ips = cleaned_allowed_ips(allowed_ips);
      if (!cleaned_ips) return reply(false, "Invalid AllowedIPs format.", 400);
    }
    std::optional<int64_t> mtu_value, keepalive_value;
    if (pytext::isdecimal(mtu)) mtu_value = digits_value(mtu);
    if (pytext::isdecimal(keepalive)) keepalive_value = digits_value(keepalive);
    // The members by their rules, as the settings store and the restore take them: a DNS list
    // and AllowedIPs that stand on one line of the client files.
    const Json none = Json::object();
    if (!dns.empty()) {
      if (auto refused = rules::setting_refusal("wg1_dns", dns, none)) {
        return reply(false, *refused, 400);
      }
    }
    if (cleaned_ips) {
      if (auto refused = rules::setting_refusal("wg1_allowed_ips", *cleaned_ips, none)) {
        return reply(false, *refused, 400);
      }
    }

    core::update_settings([&](Json& settings) {
      settings["wg1_default_port"] = port;
      if (!dns.empty()) settings["wg1_dns"] = dns;
      if (mtu_value) settings["wg1_mtu"] = *mtu_value;
      if (keepalive_value) settings["wg1_keepalive"] = std::to_string(*keepalive_value);
      if (cleaned_ips) settings["wg1_allowed_ips"] = *cleaned_ips;
      return true;
    });

    wireguard::wg1_store_default_instance_port(db, port);
    const bool applied = wireguard::wg1_apply_listen_port(port);
    wireguard::wg1_send_port_to_following_nodes(db, port);
    return reply(true, applied ? "WireGuard settings saved and applied."
                               : "Saved. WG1 apply had warnings; check logs.");
  } catch (const std::exception& e) {
    log::error("save_wg1_settings error: {}", e.what());
    return reply(false, db::shown_error_text(e), 500);
  }
}

}  // namespace tarvo::web
