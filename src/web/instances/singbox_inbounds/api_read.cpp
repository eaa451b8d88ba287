#include "web/instances/singbox_inbounds/api_read.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "protocols/singbox/reality_keys.hpp"
#include "users/allowed_resources.hpp"
#include "web/instances/singbox_inbounds/record.hpp"
#include "web/instances/singbox_inbounds/request.hpp"
#include "web/request/guards.hpp"
#include "web/request/panel.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The window of suggested listen ports: 20000 up to 59999.
constexpr int SUGGEST_FIRST_PORT = 20000;
constexpr int SUGGEST_END_PORT = 60000;

http::Response inbound_list(db::Database& db) {
  db::UnitOfWork uow(db);
  Json views = Json::array();
  for (const core::SingboxInbound& inbound : core::singbox_inbounds().select(uow, "ORDER BY tag")) {
    views.push_back(singbox_inbound_to_dict(uow, inbound));
  }
  return http::Response::json({{"success", true}, {"inbounds", std::move(views)}});
}

http::Response one_inbound(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  std::optional<core::SingboxInbound> inbound =
      core::singbox_inbounds().get(uow, request.view_args.int_arg("inbound_id"));
  if (!inbound) return singbox_inbound_not_found();
  return http::Response::json(
      {{"success", true}, {"inbound", singbox_inbound_to_dict(uow, *inbound)}});
}

http::Response choices(db::Database& db, const std::string& role,
                       std::optional<int64_t> sub_admin_id) {
  Json list = Json::array();
  for (Json& entry : users::resolve_my_singbox_inbounds(db, role, sub_admin_id)) {
    list.push_back(std::move(entry));
  }
  return http::Response::json({{"success", true}, {"inbounds", std::move(list)}});
}

http::Response suggestion(db::Database& db) {
  std::set<int> used;
  {
    db::UnitOfWork uow(db);
    for (const core::SingboxInbound& inbound :
         core::singbox_inbounds().select_columns(uow, {"listen_port"})) {
      used.insert(inbound.listen_port);
    }
  }
  for (int port = SUGGEST_FIRST_PORT; port < SUGGEST_END_PORT; ++port) {
    if (!used.count(port)) return http::Response::json({{"success", true}, {"port", port}});
  }
  return reply(false, "No free port found automatically.", 409);
}

// `log_prefix` names the view in the log line of a generation that could not run.
http::Response keypair(const char* log_prefix) {
  using Outcome = singbox::RealityKeypair::Outcome;
  try {
    singbox::RealityKeypair keys = singbox::generate_singbox_reality_keypair();
    if (keys.outcome == Outcome::failed) return reply(false, "Key generation failed", 500);
    if (keys.outcome == Outcome::unparsed) {
      return reply(false, "Could not parse generated keypair", 500);
    }
    return http::Response::json({{"success", true},
                                 {"private_key", keys.private_key},
                                 {"public_key", keys.public_key},
                                 {"short_id", keys.short_id}});
  } catch (const std::exception& e) {
    log::error("{}: {}", log_prefix, e.what());
    return reply(false, "Key generation failed", 500);
  }
}

}  // namespace

http::Response api_get_singbox_inbounds(http::Request&, db::Database& db) {
  return inbound_list(db);
}

http::Response api_public_get_singbox_inbounds(http::Request& request, db::Database& db) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return inbound_list(db);
}

http::Response api_get_singbox_inbound(http::Request& request, db::Database& db) {
  return one_inbound(request, db);
}

http::Response api_public_get_singbox_inbound(http::Request& request, db::Database& db) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return one_inbound(request, db);
}

http::Response api_get_active_singbox_inbounds(http::Request& request, db::Database& db) {
  core::RequestSession session = audit_session(request);
  return choices(db, session.user_role, session.sub_admin_id);
}

http::Response api_public_get_my_singbox_inbounds(http::Request& request, db::Database& db) {
  ApiIdentity key = api_identity(request);
  return choices(db, key.user_role.value_or(""), key.sub_admin_id);
}

http::Response api_suggest_singbox_port(http::Request&, db::Database& db) {
  return suggestion(db);
}

http::Response api_public_suggest_singbox_port(http::Request& request, db::Database& db) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return suggestion(db);
}

http::Response api_generate_singbox_reality_keypair(http::Request&) {
  return keypair("sing-box REALITY keypair generation failed");
}

http::Response api_public_generate_singbox_reality_keypair(http::Request& request) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return keypair("sing-box REALITY keypair generation (public API) failed");
}

}  // namespace tarvo::web
