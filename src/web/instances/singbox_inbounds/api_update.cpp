#include "web/instances/singbox_inbounds/api_update.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/model/servers.hpp"
#include "core/rules/rows.hpp"
#include "protocols/singbox/hosting.hpp"
#include "protocols/singbox/inbound_fields.hpp"
#include "protocols/singbox/inbound_servers.hpp"
#include "protocols/singbox/reconcile.hpp"
#include "web/instances/singbox_inbounds/record.hpp"
#include "web/instances/singbox_inbounds/request.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The committed row, the servers the edit dropped; or the refusal.
struct Edited {
  core::SingboxInbound row{};
  std::set<std::string> removed{};
  std::optional<http::Response> refusal{};
};

// The stored type fields with the body's values laid over them; nothing when the body names
// none of them.
std::optional<Json> merged_type_fields(const core::SingboxInbound& row, const Json& body) {
  Json merged = singbox::singbox_type_fields_json(singbox::singbox_type_fields_of(row));
  bool named = false;
  for (auto field = merged.begin(); field != merged.end(); ++field) {
    auto given = body.find(field.key());
    if (given == body.end()) continue;
    *field = *given;
    named = true;
  }
  if (!named) return std::nullopt;
  return merged;
}

Edited edit(http::Request& request, db::Database& db) {
  Edited out;
  auto refuse = [&](http::Response reply) {
    out.refusal = std::move(reply);
    return std::move(out);
  };
  db::UnitOfWork uow(db);
  uow.begin_write();
  std::optional<core::SingboxInbound> found =
      core::singbox_inbounds().get(uow, request.view_args.int_arg("inbound_id"));
  if (!found) return refuse(singbox_inbound_not_found());
  std::optional<Json> body = body_object(request);
  if (!body) return refuse(body_not_an_object());
  const core::SingboxInbound before = *found;
  core::SingboxInbound& row = out.row = *found;

  const Json& port_value = body_value(*body, "listen_port");
  if (!port_value.is_null()) {
    SingboxPortReading port = singbox_listen_port(port_value);
    if (port.refusal) return refuse(std::move(*port.refusal));
    if (auto in_use = singbox_refuse_port_in_use(uow, port.port, row.id)) {
      return refuse(std::move(*in_use));
    }
    row.listen_port = port.port;
  }
  if (body->contains("display_name")) {
    std::string text = body_text((*body)["display_name"]);
    row.display_name = text.empty() ? std::nullopt : std::optional<std::string>(text);
  }
  std::optional<singbox::SingboxTypeFields> fields;
  if (std::optional<Json> merged = merged_type_fields(row, *body)) {
    singbox::SingboxTypeFieldsResult result =
        singbox::singbox_normalize_type_fields(row.type, *merged);
    if (result.error) return refuse(reply(false, *result.error, 400));
    fields = std::move(result.fields);
  }
  if (auto refused = singbox_refuse_too_long(row.display_name, fields ? &*fields : nullptr)) {
    return refuse(std::move(*refused));
  }
  if (fields) singbox::apply_singbox_type_fields(*fields, row);

  if (body->contains("server_ids")) {
    std::vector<std::string> servers = accepted_server_ids((*body)["server_ids"]);
    if (servers.empty()) return refuse(reply(false, "Select at least one server", 400));
    if (auto refused = singbox_refuse_too_long(servers)) return refuse(std::move(*refused));
    std::set<std::string> current = singbox::singbox_inbound_server_ids(uow, row.tag);
    std::set<std::string> wanted(servers.begin(), servers.end());
    bool added = false;
    for (const std::string& server : wanted) added = added || !current.count(server);
    for (const std::string& server : current) {
      if (!wanted.count(server)) out.removed.insert(server);
    }
    if (added || !out.removed.empty()) {
      core::singbox_servers().remove_object(uow, row.id);
      for (const std::string& server : servers) core::singbox_servers().add(uow, row.id, server);
    }
  }
  // What the edit changes by the columns' rules, as the creation and the restore take it.
  if (auto refused = rules::changed_refusal(core::singbox_inbounds(), row, before)) {
    return refuse(reply(false, refused->message, 400));
  }
  core::singbox_inbounds().update_changed(uow, row, before);
  uow.commit();
  return out;
}

http::Response update(http::Request& request, db::Database& db, httpclient::Client& client,
                      bool twin) {
  Edited edited = edit(request, db);
  if (edited.refusal) return std::move(*edited.refusal);
  const core::SingboxInbound& row = edited.row;
  singbox::provision_singbox_inbound_on_servers(db, client, row,
                                                singbox::singbox_inbound_server_ids(db, row.tag));
  singbox::remove_singbox_inbound_from_servers(db, client, row.tag, edited.removed);
  singbox::reconcile_singbox_peers(db, client);

  const std::string message = "Inbound " + row.tag + " updated";
  if (!twin) return reply(true, message);
  return singbox_reply_with_inbound(db, row, message);
}

}  // namespace

http::Response api_update_singbox_inbound(http::Request& request, db::Database& db,
                                          httpclient::Client& nodes) {
  return update(request, db, nodes, false);
}

http::Response api_public_update_singbox_inbound(http::Request& request, db::Database& db,
                                                 httpclient::Client& nodes) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return update(request, db, nodes, true);
}

}  // namespace tarvo::web
