#include "web/instances/singbox_inbounds/request.hpp"

#include "base/pytext.hpp"
#include "db/schema.hpp"
#include "web/request/panel.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr int MIN_LISTEN_PORT = 1024;
constexpr int MAX_LISTEN_PORT = 65535;

// Characters (code points; an ill-formed byte counts as one).
// The declared length of a VARCHAR column; 0 (no limit) for other columns.
size_t column_length(const db::Table& table, std::string_view column) {
  for (const db::Column& c : table.columns) {
    if (c.name == column) return c.type == db::ColumnType::string ? c.length : 0;
  }
  return 0;
}

bool too_long(const db::Table& table, std::string_view column, std::string_view text) {
  size_t limit = column_length(table, column);
  return limit && text_length(text) > limit;
}

http::Response too_long_reply(std::string_view key) {
  return reply(false, std::string(key) + " is too long", 400);
}

}  // namespace

http::Response singbox_inbound_not_found() {
  return reply(false, "Inbound not found", 404);
}

SingboxPortReading singbox_listen_port(const Json& value) {
  std::optional<int64_t> port = pytext::int_of(value);
  if (!port || *port < MIN_LISTEN_PORT || *port > MAX_LISTEN_PORT) {
    return {0, reply(false, "Invalid port number", 400)};
  }
  return {static_cast<int>(*port), std::nullopt};
}

std::optional<http::Response> singbox_refuse_port_in_use(db::UnitOfWork& uow, int port,
                                                         std::optional<int64_t> except_id) {
  int64_t users =
      except_id
          ? core::singbox_inbounds().count(uow, "WHERE listen_port = :p AND id != :i",
                                           {{"p", int64_t{port}}, {"i", *except_id}})
          : core::singbox_inbounds().count(uow, "WHERE listen_port = :p", {{"p", int64_t{port}}});
  if (!users) return std::nullopt;
  return reply(
      false, "Port " + std::to_string(port) + " is already used by another sing-box inbound", 400);
}

std::optional<http::Response> singbox_refuse_too_long(
    const std::optional<std::string>& display_name, const singbox::SingboxTypeFields* fields) {
  const db::Table& table = core::singbox_inbound_table();
  if (display_name && too_long(table, "display_name", *display_name)) {
    return too_long_reply("display_name");
  }
  if (!fields) return std::nullopt;
  const Json stored = singbox::singbox_type_fields_json(*fields);
  for (auto field = stored.begin(); field != stored.end(); ++field) {
    if (field->is_string() && too_long(table, field.key(), field->get_ref<const std::string&>())) {
      return too_long_reply(field.key());
    }
  }
  return std::nullopt;
}

std::optional<http::Response> singbox_refuse_too_long(const std::vector<std::string>& server_ids) {
  const db::Table& table = core::singbox_server_association_table();
  for (const std::string& server : server_ids) {
    if (too_long(table, "server_identifier", server)) return too_long_reply("server_ids");
  }
  return std::nullopt;
}

}  // namespace tarvo::web
