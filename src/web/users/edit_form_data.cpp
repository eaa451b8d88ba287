#include "web/users/edit_form_data.hpp"

#include <exception>
#include <set>

#include "base/log.hpp"
#include "base/pyjson_optional.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "users/allowed_resources.hpp"
#include "users/status.hpp"
#include "web/request/guards.hpp"
#include "web/request/user_scope.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// A JSON list column as its stored text; null or empty: "[]".
std::string list_text(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : "[]";
}

http::Response refuse(int status, const char* message) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

// The protocol switches and lists the user's owner may hand out: everything without an owner.
struct OwnerScope {
  Json protocols;
  Json wg_instances;
  Json singbox_inbounds;
};

OwnerScope owner_scope(db::UnitOfWork& uow, const core::User& user) {
  std::optional<core::SubAdmin> owner = core::sub_admin_of(uow, user.sub_admin_id);
  if (!owner) {
    return {{{"openvpn", true},
             {"l2tp", true},
             {"cisco", true},
             {"wg1", true},
             {"allowed_wg_instances", nullptr},
             {"singbox", true},
             {"allowed_singbox_inbounds", nullptr}},
            nullptr,
            nullptr};
  }
  Json wg = decoded_or_empty_list(owner->allowed_wg_instances);
  Json singbox = decoded_or_empty_list(owner->allowed_singbox_inbounds);
  return {{{"openvpn", owner->allow_openvpn},
           {"l2tp", owner->allow_l2tp},
           {"cisco", owner->allow_cisco},
           {"wg1", owner->allow_wg1},
           {"allowed_wg_instances", wg},
           {"singbox", owner->allow_singbox},
           {"allowed_singbox_inbounds", singbox}},
          wg,
          singbox};
}

}  // namespace

Json allowed_nodes_list(const std::optional<std::string>& allowed_nodes) {
  Json pieces = Json::array();
  if (!allowed_nodes || allowed_nodes->empty()) return pieces;
  const std::string& text = *allowed_nodes;
  size_t start = 0;
  for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

Json decoded_or_empty_list(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::array();
  try {
    return pyjson::loads(*text);
  } catch (const pyjson::ParseError&) {
    return Json::array();
  }
}

Json user_edit_object(const core::User& user) {
  Json out = Json::object();
  out["username"] = user.username;
  out["expiry_date"] =
      user.expiry_date ? Json(timeutil::strftime(*user.expiry_date, timeutil::FMT_DATE)) : Json();
  out["max_clients"] = pyjson::stored(user.max_clients);
  out["data_limit"] = pyjson::stored(user.data_limit);
  out["data_limit_unit"] = pyjson::stored(user.data_limit_unit);
  out["download_bytes"] = user.download_bytes.value_or(0);
  out["upload_bytes"] = user.upload_bytes.value_or(0);
  out["is_active"] = users::is_user_active(user);
  out["activation_type"] = pyjson::stored(user.activation_type);
  out["pending_activation_days"] = pyjson::stored(user.pending_activation_days);
  out["first_connection_at"] =
      user.first_connection_at ? Json(timeutil::isoformat(*user.first_connection_at)) : Json();
  out["notes"] = user.notes.value_or("");
  out["allowed_nodes"] = allowed_nodes_list(user.allowed_nodes);
  out["enable_l2tp"] = user.enable_l2tp;
  out["l2tp_password"] = pyjson::stored(user.l2tp_password);
  out["enable_cisco"] = user.enable_cisco;
  out["cisco_password"] = pyjson::stored(user.cisco_password);
  out["enable_wg1"] = user.enable_wg1;
  out["wg1_ip"] = pyjson::stored(user.wg1_ip);
  out["wg1_public_key"] = pyjson::stored(user.wg1_public_key);
  out["enable_openvpn"] = user.enable_openvpn;
  out["allowed_wg_instances"] = list_text(user.allowed_wg_instances);
  out["enable_singbox"] = user.enable_singbox;
  out["allowed_singbox_inbounds"] = list_text(user.allowed_singbox_inbounds);
  return out;
}

Json edit_node_choices(db::UnitOfWork& uow, const core::RequestSession& viewer) {
  std::vector<core::Node> nodes = core::nodes().select(
      uow, "WHERE status = :s ORDER BY display_order, id", {{"s", std::string("online")}});
  std::optional<std::set<int64_t>> allowed;
  if (viewer.user_role == "sub_admin") {
    std::optional<core::SubAdmin> me = core::sub_admin_of(uow, viewer.sub_admin_id);
    if (me && me->allowed_servers && !me->allowed_servers->empty()) {
      try {
        allowed = users::allowed_server_node_ids(uow, *me->allowed_servers);
      } catch (const std::exception& e) {
        log::error("Error parsing sub_admin allowed servers in edit: {}", e.what());
        allowed = std::set<int64_t>{};
      }
    }
  }
  Json choices = Json::array();
  for (const core::Node& node : nodes) {
    if (allowed && !allowed->contains(node.id)) continue;
    choices.push_back(
        {{"id", node.id}, {"name", node.name}, {"status", pyjson::stored(node.status)}});
  }
  return choices;
}

// The nodes the user is on (its allowed_nodes), each by id, name and status, so that a choice
// the dialog does not offer (a node that is offline, or outside the viewer's servers) is named
// as the other pages name it; pieces that name no node are left out.
Json user_nodes(db::UnitOfWork& uow, const core::User& user) {
  Json out = Json::array();
  for (const std::string& piece : pytext::split_stripped(user.allowed_nodes.value_or(""), ',')) {
    std::optional<int64_t> id = pytext::to_int(piece);
    std::optional<core::Node> node = id ? core::nodes().get(uow, *id) : std::nullopt;
    if (node) {
      out.push_back(
          {{"id", node->id}, {"name", node->name}, {"status", pyjson::stored(node->status)}});
    }
  }
  return out;
}

http::Response get_user_details_for_edit(http::Request& request, db::Database& db) {
  core::RequestSession viewer = audit_session(request);
  db::UnitOfWork uow(db);
  std::optional<core::User> user = find_user_by_name(uow, request.view_args["username"]);
  if (!user) return refuse(404, "User not found");
  if (!may_manage_user(viewer, *user)) return refuse(403, "Permission denied");

  OwnerScope scope = owner_scope(uow, *user);
  Json nodes = edit_node_choices(uow, viewer);
  return http::Response::json(
      {{"success", true},
       {"user", user_edit_object(*user)},
       {"all_nodes", std::move(nodes)},
       {"user_nodes", user_nodes(uow, *user)},
       {"allowed_protocols", std::move(scope.protocols)},
       {"allowed_wg_instances_scope", std::move(scope.wg_instances)},
       {"allowed_singbox_inbounds_scope", std::move(scope.singbox_inbounds)}});
}

}  // namespace tarvo::web
