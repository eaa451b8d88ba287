#include "web/settings/display_name_routes.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/rules/text.hpp"
#include "core/settings.hpp"
#include "http/error.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

http::Response refused(std::string_view message) {
  return reply(false, message, 400);
}

// The body as JSON; nothing for a body that is not JSON.
std::optional<Json> json_body(const http::Request& request) {
  try {
    return request.json();
  } catch (const http::HttpError&) {
    return std::nullopt;
  }
}

// What the main and port routes read: the trimmed text of display_name ("" when absent), or
// the refusal of the body.
struct SentName {
  std::string name;
  std::optional<http::Response> refusal;
};
SentName text_name(const http::Request& request) {
  std::optional<Json> body = json_body(request);
  if (!body || !body->is_object()) return {"", refused("Invalid JSON body.")};
  auto it = body->find("display_name");
  if (it == body->end()) return {"", std::nullopt};
  if (!it->is_string()) return {"", refused("display_name must be text.")};
  std::string name = pytext::strip(it->get_ref<const std::string&>());
  // A name of one line, the display names' rule wherever they are kept.
  if (rules::Refusal refusal = rules::one_line("display_name", name)) {
    return {"", refused(*refusal)};
  }
  return {std::move(name), std::nullopt};
}

bool too_long(const std::string& name) {
  return pytext::head(name, DISPLAY_NAME_COLUMN).size() != name.size();
}

Json name_or_null(const std::string& name) {
  return name.empty() ? Json() : Json(name);
}

}  // namespace

http::Response update_main_openvpn_display_name(http::Request& request) {
  SentName sent = text_name(request);
  if (sent.refusal) return *sent.refusal;
  if (too_long(sent.name)) return refused("display_name is too long");
  core::update_settings([&](Json& settings) {
    settings["main_openvpn_display_name"] = name_or_null(sent.name);
    return true;
  });
  return reply(true, "Main OpenVPN display name updated.");
}

http::Response update_port_display_name(http::Request& request, db::Database& db) {
  SentName sent = text_name(request);
  if (sent.refusal) return *sent.refusal;
  if (too_long(sent.name)) return refused("display_name is too long");
  db::UnitOfWork uow(db);
  std::optional<core::PortProtocol> port =
      core::port_protocols().get(uow, request.view_args.int_arg("port_id"));
  if (!port) return reply(false, "Port not found.", 404);
  const core::PortProtocol before = *port;
  port->display_name = sent.name.empty() ? std::nullopt : std::optional<std::string>(sent.name);
  core::port_protocols().update_changed(uow, *port, before);
  uow.commit();
  return reply(true, "Display name updated.");
}

http::Response update_wg1_display_name(http::Request& request, db::Database& db) {
  std::optional<Json> body = json_body(request);
  if (!body) return refused("Invalid JSON body.");
  if (!pytext::truthy(*body)) body = Json::object();
  if (!body->is_object()) return refused("Invalid JSON body.");
  auto it = body->find("display_name");
  std::string name;
  if (it != body->end() && pytext::truthy(*it)) {
    name = pytext::strip(it->is_string() ? it->get<std::string>() : pytext::str(*it));
  }
  if (name.empty()) name = DEFAULT_WG1_DISPLAY_NAME;
  if (too_long(name)) return refused("display_name is too long");
  if (rules::Refusal refusal = rules::one_line("display_name", name)) return refused(*refusal);

  core::update_settings([&](Json& settings) {
    settings["wg1_display_name"] = name;
    return true;
  });
  db::UnitOfWork uow(db);
  std::optional<core::WireGuardInstance> wg1 = core::wireguard_instances().first(
      uow, "WHERE name = :n ORDER BY id", {{"n", std::string("wg1")}});
  if (wg1) {
    const core::WireGuardInstance before = *wg1;
    wg1->display_name = name;
    core::wireguard_instances().update_changed(uow, *wg1, before);
    uow.commit();
  }
  return reply(true, "WireGuard (wg1) display name updated.");
}

}  // namespace tarvo::web
