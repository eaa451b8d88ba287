#include "web/instances/singbox_inbounds/api_create.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/rules/rows.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/singbox/hosting.hpp"
#include "protocols/singbox/inbound_definition.hpp"
#include "protocols/singbox/inbound_fields.hpp"
#include "protocols/singbox/inbound_local.hpp"
#include "protocols/singbox/inbound_servers.hpp"
#include "web/instances/singbox_inbounds/record.hpp"
#include "web/instances/singbox_inbounds/request.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// Random bytes of a shadowsocks inbound's server key (24 Base64 characters).
constexpr size_t SS_SERVER_KEY_BYTES = 16;

// What tells the two views apart.
struct CreateVariant {
  bool twin;
  const char* no_server_list;
  const char* no_valid_server;
  const char* log_name;  // "sing-box provisioning<log_name> failed ..."
};
constexpr CreateVariant PANEL{false, "Select at least one server", "No valid server_ids provided",
                              ""};
constexpr CreateVariant TWIN{true, R"(server_ids is required (e.g. ["main", "node_1"]))",
                             R"(No valid server_ids provided (use "main" or "node_<id>"))",
                             " (public API)"};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The node id of a "node_<id>" identifier; throws, as int() does, when it is no integer.
int64_t node_id_of(const std::string& server) {
  if (std::optional<int64_t> id = singbox::singbox_server_node_id(server)) return *id;
  throw std::invalid_argument("invalid literal for int() with base 10: " +
                              pytext::repr_str(server.substr(server.find('_') + 1)));
}

// The stored row and its server rows, committed; or the refusal.
struct Stored {
  core::SingboxInbound row{};
  std::vector<std::string> servers{};
  std::optional<http::Response> refusal{};
};

Stored store(const Json& body, db::Database& db, const CreateVariant& variant) {
  Stored out;
  auto refuse = [&](http::Response reply) {
    out.refusal = std::move(reply);
    return std::move(out);
  };
  core::SingboxInbound& row = out.row;
  row.tag = body_text(body_value(body, "tag"));
  row.type = pytext::lower(body_text(body_value(body, "type")));
  const Json& server_ids = body_value(body, "server_ids");

  db::UnitOfWork uow(db);
  uow.begin_write();
  if (!singbox::singbox_inbound_tag_valid(row.tag)) {
    return refuse(reply(false, "Tag must be 2-50 chars, letters/numbers/-/_ only", 400));
  }
  if (core::singbox_inbounds().count(uow, "WHERE tag = :t", {{"t", row.tag}})) {
    return refuse(reply(false, "Tag '" + row.tag + "' already exists", 400));
  }
  if (!singbox::singbox_inbound_type_known(row.type)) {
    return refuse(reply(false, "Invalid inbound type", 400));
  }
  SingboxPortReading port = singbox_listen_port(body_value(body, "listen_port"));
  if (port.refusal) return refuse(std::move(*port.refusal));
  if (auto in_use = singbox_refuse_port_in_use(uow, port.port)) return refuse(std::move(*in_use));
  row.listen_port = port.port;
  if (!server_ids.is_array() || server_ids.empty()) {
    return refuse(reply(false, variant.no_server_list, 400));
  }
  singbox::SingboxTypeFieldsResult fields = singbox::singbox_normalize_type_fields(row.type, body);
  if (fields.error) return refuse(reply(false, *fields.error, 400));
  std::string display_name = body_text(body_value(body, "display_name"));
  if (!display_name.empty()) row.display_name = display_name;
  if (auto refused = singbox_refuse_too_long(row.display_name, &*fields.fields)) {
    return refuse(std::move(*refused));
  }
  out.servers = accepted_server_ids(server_ids);
  if (out.servers.empty()) return refuse(reply(false, variant.no_valid_server, 400));
  if (auto refused = singbox_refuse_too_long(out.servers)) return refuse(std::move(*refused));

  singbox::apply_singbox_type_fields(*fields.fields, row);
  if (row.type == "shadowsocks") {
    row.ss_server_key = crypto::b64encode(crypto::random_bytes(SS_SERVER_KEY_BYTES));
  }
  row.is_active = true;
  row.is_default = false;
  // Every column by its rule, as the restore takes it.
  if (auto refused = rules::row_refusal(core::singbox_inbounds(), row)) {
    return refuse(reply(false, refused->message, 400));
  }
  core::singbox_inbounds().insert(uow, row);
  for (const std::string& server : out.servers) core::singbox_servers().add(uow, row.id, server);
  uow.commit();
  return out;
}

// One server's provisioning; false when it failed. Errors reach the caller.
bool provision_on(db::Database& db, httpclient::Client& client, const core::SingboxInbound& row,
                  const std::string& server) {
  if (server == singbox::SINGBOX_MAIN_SERVER) return singbox::provision_singbox_inbound_local(row);
  int64_t node_id = node_id_of(server);
  std::optional<core::Node> node;
  {
    db::UnitOfWork uow(db);
    node = core::nodes().get(uow, node_id);
  }
  if (!node) return true;  // no such node: nothing to provision, nothing to warn of
  Json command =
      singbox::singbox_inbound_provision_command(singbox::singbox_inbound_definition(row));
  return nodes::send_command_to_node_agent(client, *node, Json::array({std::move(command)}));
}

http::Response create(http::Request& request, db::Database& db, httpclient::Client& client,
                      const CreateVariant& variant) {
  std::optional<Json> body = body_object(request);
  if (!body) return body_not_an_object();
  Stored stored = store(*body, db, variant);
  if (stored.refusal) return std::move(*stored.refusal);
  const core::SingboxInbound& row = stored.row;

  std::vector<std::string> warnings;
  for (const std::string& server : stored.servers) {
    try {
      if (!provision_on(db, client, row, server)) warnings.push_back(server);
    } catch (const std::exception& e) {
      log::error("sing-box provisioning{} failed for {} on {}: {}", variant.log_name,
                 log::shown(row.tag), log::shown(server), e.what());
      warnings.push_back(server);
    }
  }
  std::string message = "Inbound " + row.tag + " created successfully";
  if (!warnings.empty()) message += " (provisioning warnings on: " + joined(warnings) + ")";
  if (!variant.twin) return reply(true, message);
  return singbox_reply_with_inbound(db, row, message, 201);
}

}  // namespace

http::Response api_create_singbox_inbound(http::Request& request, db::Database& db,
                                          httpclient::Client& nodes) {
  return create(request, db, nodes, PANEL);
}

http::Response api_public_create_singbox_inbound(http::Request& request, db::Database& db,
                                                 httpclient::Client& nodes) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return create(request, db, nodes, TWIN);
}

}  // namespace tarvo::web
