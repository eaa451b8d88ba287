#include "web/instances/singbox_inbounds/api_delete.hpp"

#include <exception>
#include <optional>
#include <set>
#include <string>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "core/model/router.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/routing_traffic_sources.hpp"
#include "protocols/singbox/hosting.hpp"
#include "protocols/singbox/inbound_servers.hpp"
#include "web/instances/singbox_inbounds/request.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The users' allowed lists without the tag, in the caller's unit of work. A list that is not
// valid JSON, or JSON that is no list, is left as it is.
void forget_in_user_lists(db::UnitOfWork& uow, const std::string& tag) {
  for (const core::User& user : core::users().select_columns(
           uow, {"allowed_singbox_inbounds"}, "WHERE allowed_singbox_inbounds IS NOT NULL")) {
    const std::string& text = *user.allowed_singbox_inbounds;
    Json list = Json::array();
    if (!text.empty()) {
      try {
        list = pyjson::loads(text);
      } catch (const pyjson::ParseError&) {
        continue;
      }
    }
    if (!list.is_array()) continue;
    Json kept = Json::array();
    for (Json& item : list) {
      if (!(item.is_string() && item.get_ref<const std::string&>() == tag)) {
        kept.push_back(std::move(item));
      }
    }
    if (kept.size() == list.size()) continue;
    core::User changed = user;
    changed.allowed_singbox_inbounds = pyjson::dumps(kept);
    core::users().update_changed(uow, changed, user);
  }
}

void forget_routing_state(db::UnitOfWork& uow, int64_t inbound_id) {
  core::routing_traffic_delete_source(uow, "inbound:" + std::to_string(inbound_id));
  db::execute(uow, "DELETE FROM routing_mapping WHERE singbox_inbound_id = :i",
              {{"i", inbound_id}});
}

http::Response remove(http::Request& request, db::Database& db, httpclient::Client& client) {
  core::SingboxInbound inbound;
  std::set<std::string> servers;
  {
    db::UnitOfWork uow(db);
    std::optional<core::SingboxInbound> found =
        core::singbox_inbounds().get(uow, request.view_args.int_arg("inbound_id"));
    if (!found) return singbox_inbound_not_found();
    inbound = std::move(*found);
    if (core::routing_relay_tunnels().count(uow, "WHERE singbox_inbound_id = :i",
                                            {{"i", inbound.id}})) {
      return reply(false, "Inbound " + inbound.tag + " is used by a relay tunnel", 409);
    }
    servers = singbox::singbox_inbound_server_ids(uow, inbound.tag);
  }
  singbox::remove_singbox_inbound_from_servers(db, client, inbound.tag, servers, false);

  db::UnitOfWork uow(db);
  uow.begin_write();
  core::singbox_servers().remove_object(uow, inbound.id);
  try {
    forget_in_user_lists(uow, inbound.tag);
  } catch (const std::exception& e) {
    log::error("Error cleaning up user references to sing-box inbound {}: {}",
               log::shown(inbound.tag), e.what());
  }
  try {
    forget_routing_state(uow, inbound.id);
  } catch (const std::exception& e) {
    log::error("Error cleaning up routing state for sing-box inbound {}: {}",
               log::shown(inbound.tag), e.what());
  }
  core::delete_singbox_inbound(uow, inbound.id);
  uow.commit();
  return reply(true, "Inbound " + inbound.tag + " deleted");
}

}  // namespace

http::Response api_delete_singbox_inbound(http::Request& request, db::Database& db,
                                          httpclient::Client& nodes) {
  return remove(request, db, nodes);
}

http::Response api_public_delete_singbox_inbound(http::Request& request, db::Database& db,
                                                 httpclient::Client& nodes) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return remove(request, db, nodes);
}

}  // namespace tarvo::web
