/*
 * Reads the row, flips one flag and commits, all in one unit of work, then builds the reply from a
 * second read. Both entry points end in the same routine; the API-key one checks the key first, so
 * a refused key never reaches the database.
 */
#include "web/instances/wg_instances/api_toggle.hpp"

#include <optional>

#include "core/model/servers.hpp"
#include "web/instances/wg_instances/fields.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

http::Response toggle(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  uow.begin_write();
  const auto& instances = core::wireguard_instances();
  const int64_t id = request.view_args.int_arg("instance_id");
  std::optional<core::WireGuardInstance> instance = instances.get(uow, id);
  if (!instance) return reply(false, "Instance not found", 404);
  if (instance->is_default.value_or(false)) {
    return reply(false, "Cannot toggle the default (wg1) instance", 400);
  }
  // The row as read: update_changed takes it beside the edited one, and it supplies the name for
  // the message if the second read finds no row.
  const core::WireGuardInstance before = *instance;
  // An unset flag counts as off, so toggling such a row turns it on.
  instance->is_active = !instance->is_active.value_or(false);
  instances.update_changed(uow, *instance, before);
  uow.commit();
  instance = instances.get(uow, id);
  const bool active = instance && instance->is_active.value_or(false);
  const std::string name = instance ? instance->name : before.name;
  return http::Response::json(
      {{"success", true},
       {"message", "Instance " + name + (active ? " activated" : " deactivated")},
       {"is_active", active}});
}

}  // namespace

http::Response api_toggle_wg_instance(http::Request& request, db::Database& db) {
  return toggle(request, db);
}

http::Response api_public_toggle_wg_instance(http::Request& request, db::Database& db) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  return toggle(request, db);
}

}  // namespace tarvo::web
