/*
 * Handles two commands that edit the sing-box inbounds as one cycle of load, change in memory and
 * save. Each handler checks its fields before it takes the file lock, so a refused command neither
 * waits for another one nor touches the file. Under the lock it changes a copy of the loaded
 * document and passes both to save_singbox_file(), which compares the new text with the loaded
 * one. A change that fails leaves before the save, so the file on disk stays as it was.
 */
#include "agent/singbox_inbound_commands.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "agent/command_reply.hpp"
#include "agent/singbox_node_config.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/inbound_fields.hpp"
#include "protocols/singbox/inbound_local.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

std::string checked_tag(const Json& value) {
  if (!value.is_string() || !singbox::singbox_inbound_tag_valid(value.get<std::string>())) {
    fail("Invalid inbound tag");
  }
  return value.get<std::string>();
}

// A missing member comes back as a null value, so the callers' type checks refuse an absent field
// and one of the wrong type alike. The null is static because the function returns a reference.
const Json& member_of(const Json& object, const char* name) {
  static const Json none;
  auto it = object.find(name);
  return it == object.end() ? none : *it;
}

// The inbounds of `doc` changed by `change`; a file whose "inbounds" cannot be changed fails.
template <typename Change>
auto change_inbounds(Json& doc, Change&& change) {
  try {
    return change(doc);
  } catch (const std::runtime_error& e) {
    fail(fmt::format("{}: {}", SINGBOX_AGENT_CONFIG_PATH, e.what()));
  }
}

Json singbox_inbound_provision(const Json& command) {
  const Json& definition = member_of(command, "inbound_definition");
  if (!definition.is_object()) fail("\"inbound_definition\" must be an object");
  const Json& type = member_of(definition, "type");
  if (!type.is_string() || !singbox::singbox_inbound_type_known(type.get<std::string>())) {
    fail("Unknown inbound type " + (type.is_string() ? type.get<std::string>() : type.dump()));
  }
  std::string tag = checked_tag(member_of(definition, "tag"));
  const Json& port = member_of(definition, "listen_port");
  // The type test comes first, so a text such as "443" is refused before get() runs on it.
  if (!port.is_number_integer() || port.get<int64_t>() < 1 || port.get<int64_t>() > 65535) {
    fail("Invalid listen_port " + port.dump());
  }
  std::lock_guard lock(singbox_file_lock());
  SingboxFile loaded = load_singbox_file();
  Json doc = loaded.text ? loaded.doc : singbox::singbox_default_config();
  change_inbounds(doc, [&](Json& config) { singbox::put_singbox_inbound(config, definition); });
  save_singbox_file(loaded, doc);
  return done("Inbound " + tag + " provisioned");
}

Json singbox_inbound_remove(const Json& command) {
  std::string tag = checked_tag(member_of(command, "inbound_tag"));
  size_t removed = 0;
  {
    std::lock_guard lock(singbox_file_lock());
    SingboxFile loaded = load_singbox_file();
    if (loaded.text) {
      Json doc = loaded.doc;
      removed = change_inbounds(
          doc, [&](Json& config) { return singbox::drop_singbox_inbound(config, tag); });
      if (removed) save_singbox_file(loaded, doc);
    }
    // save_singbox_file() also runs an owed reload; with nothing removed it is not called, so the
    // reload left by an earlier command is tried here.
    if (!removed) reload_singbox_if_owed();
  }
  return done(removed ? "Inbound " + tag + " removed" : "Inbound " + tag + " not present");
}

}  // namespace

void add_singbox_inbound_commands(CommandRegistry& registry) {
  registry.add("singbox_inbound_provision", singbox_inbound_provision);
  registry.add("singbox_inbound_remove", singbox_inbound_remove);
}

}  // namespace tarvo::agent
