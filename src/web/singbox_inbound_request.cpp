/*
 * Reads and checks what a sing-box inbound request carries before it is stored. Refusals come back
 * as an optional response, where an empty one means go on and a filled one is the reply to send.
 * The body has to pass singbox_body_object first, because the key lookup works on an object.
 * Length limits are taken from the table definitions, so they follow the columns without a second
 * list here.
 */
#include "web/singbox_inbound_request.hpp"

#include "base/pytext.hpp"
#include "db/schema.hpp"
#include "web/panel.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr int MIN_LISTEN_PORT = 1024;
constexpr int MAX_LISTEN_PORT = 65535;

// Characters (code points; an ill-formed byte counts as one).
size_t text_length(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, and masking with 0xC0 leaves 0x80 for them.
    // Skipping those counts one per character: "é" is the two bytes C3 A9 and adds 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The declared length of a VARCHAR column; 0 (no limit) for other columns.
size_t column_length(const db::Table& table, std::string_view column) {
  for (const db::Column& c : table.columns) {
    if (c.name == column) return c.type == db::ColumnType::string ? c.length : 0;
  }
  return 0;
}

bool too_long(const db::Table& table, std::string_view column, std::string_view text) {
  size_t limit = column_length(table, column);
  // A limit of 0 ends the test early, so columns without a declared length accept any text. The
  // limit itself still fits: with 50, a text of 50 characters passes and one of 51 does not.
  return limit && text_length(text) > limit;
}

http::Response too_long_reply(std::string_view key) {
  return singbox_reply(400, false, std::string(key) + " is too long");
}

}  // namespace

http::Response singbox_reply(int status, bool success, const std::string& message) {
  return http::Response::json({{"success", success}, {"message", message}}, status);
}

http::Response singbox_inbound_not_found() {
  return singbox_reply(404, false, "Inbound not found");
}

std::optional<http::Response> singbox_refuse_unless_main_key(const http::Request& request) {
  if (api_identity(request).user_role == "main_admin") return std::nullopt;
  return singbox_reply(403, false, "Permission denied");
}

std::optional<Json> singbox_body_object(const http::Request& request) {
  const Json& body = request.json();
  // This test must come before the object test, or null and other false values would be refused.
  // So `[]` reads as {}, while `[1]` gives nothing.
  if (!pytext::truthy(body)) return Json::object();
  if (!body.is_object()) return std::nullopt;
  return body;
}

http::Response singbox_body_not_an_object() {
  return singbox_reply(400, false, "Request body must be a JSON object");
}

const Json& singbox_body_value(const Json& body, const char* key) {
  // The null is static because a reference to it is returned. Otherwise the result points into
  // `body`, so it must not be used after `body` is gone.
  static const Json null_value = nullptr;
  auto it = body.find(key);
  return it == body.end() ? null_value : *it;
}

std::string singbox_body_text(const Json& value) {
  // False values give empty text and not their printed form: 0 becomes "" where 5 becomes "5".
  if (!pytext::truthy(value)) return "";
  return pytext::strip(pytext::str(value));
}

SingboxPortReading singbox_listen_port(const Json& value) {
  std::optional<int64_t> port = pytext::int_of(value);
  // The range is tested on the 64-bit value, before the cast to int, so a huge number cannot wrap
  // into a valid port. 1024 and 65535 pass; 1023 and 65536 are refused. Callers must look at
  // `refusal` first, as the port is then 0.
  if (!port || *port < MIN_LISTEN_PORT || *port > MAX_LISTEN_PORT) {
    return {0, singbox_reply(400, false, "Invalid port number")};
  }
  return {static_cast<int>(*port), std::nullopt};
}

std::optional<http::Response> singbox_refuse_port_in_use(db::UnitOfWork& uow, int port,
                                                         std::optional<int64_t> except_id) {
  // An inbound being edited is left out by its id, otherwise saving inbound 7 with its port
  // unchanged would collide with its own row.
  int64_t users =
      except_id
          ? core::singbox_inbounds().count(uow, "WHERE listen_port = :p AND id != :i",
                                           {{"p", int64_t{port}}, {"i", *except_id}})
          : core::singbox_inbounds().count(uow, "WHERE listen_port = :p", {{"p", int64_t{port}}});
  if (!users) return std::nullopt;
  return singbox_reply(
      400, false, "Port " + std::to_string(port) + " is already used by another sing-box inbound");
}

std::vector<std::string> singbox_accepted_server_ids(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    std::string text = pytext::strip(pytext::str(item));
    // Trimming comes before both this test and the search for repeats, so ["main ", "node_3",
    // "main", 5] gives "main" and "node_3".
    if (text != "main" && !text.starts_with("node_")) continue;
    bool seen = false;
    for (const std::string& kept : out) seen = seen || kept == text;
    if (!seen) out.push_back(std::move(text));
  }
  return out;
}

std::optional<http::Response> singbox_refuse_too_long(
    const std::optional<std::string>& display_name, const singbox::SingboxTypeFields* fields) {
  const db::Table& table = core::singbox_inbound_table();
  if (display_name && too_long(table, "display_name", *display_name)) {
    return too_long_reply("display_name");
  }
  if (!fields) return std::nullopt;
  // The JSON form is keyed by field name, and that key serves both to find the column and to name
  // the field in the reply. A key with no matching column has no limit and passes.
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
    // The reply names the request's key, "server_ids", and not the column that set the limit.
    if (too_long(table, "server_identifier", server)) return too_long_reply("server_ids");
  }
  return std::nullopt;
}

}  // namespace tarvo::web
