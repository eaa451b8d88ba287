#include "web/router/mappings_api.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/pytext.hpp"
#include "core/model/router.hpp"
#include "core/model/servers.hpp"
#include "core/rules/columns.hpp"
#include "db/model.hpp"
#include "protocols/singbox/hosting.hpp"
#include "router/apply.hpp"
#include "web/request/form_readings.hpp"
#include "web/router/replies.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

std::optional<core::RoutingMapping> mapping_of(db::UnitOfWork& uow, int64_t inbound_id) {
  return core::routing_mappings().first(uow, "WHERE singbox_inbound_id = :i", {{"i", inbound_id}});
}

}  // namespace

http::Response api_routing_mappings_list(http::Request&, db::Database& db) {
  const std::set<int64_t> node_only = singbox::routing_node_only_inbound_ids(db);
  std::map<int64_t, core::RoutingMapping> mappings;
  Json rows = Json::array();
  db::UnitOfWork uow(db);
  for (core::RoutingMapping& m : core::routing_mappings().select(uow))
    mappings.emplace(m.singbox_inbound_id, std::move(m));
  for (const core::SingboxInbound& inbound :
       core::singbox_inbounds().select_columns(uow, {"tag", "type"}, "ORDER BY id")) {
    if (node_only.contains(inbound.id)) continue;
    Json row = {{"inbound_id", inbound.id},
                {"tag", inbound.tag},
                {"type", inbound.type},
                {"mapping_id", nullptr},
                {"target", nullptr}};
    if (auto it = mappings.find(inbound.id); it != mappings.end()) {
      row["mapping_id"] = it->second.id;
      if (it->second.is_active.value_or(false)) row["target"] = it->second.target;
    }
    rows.push_back(std::move(row));
  }
  return http::Response::json({{"success", true}, {"inbounds", std::move(rows)}});
}

http::Response api_routing_mappings_set(http::Request& request, db::Database& db) {
  const std::optional<int64_t> inbound_id =
      pytext::to_int(form_text(request.form(), "singbox_inbound_id").value_or(""));
  const std::string target = routing_form_field(request, "target");
  if (!inbound_id || *inbound_id == 0) return routing_refusal("Inbound is required.");

  std::optional<core::RoutingMapping> mapping;
  {
    db::UnitOfWork uow(db);
    if (!core::singbox_inbounds().get(uow, *inbound_id))
      return routing_refusal("Inbound not found.");
    mapping = mapping_of(uow, *inbound_id);
  }

  if (target.empty()) {
    if (mapping) {
      {
        db::UnitOfWork uow(db);
        core::routing_mappings().remove(uow, mapping->id);
        uow.commit();
      }
      router::routing_apply_and_reload(db);
    }
    return routing_success("Not routed.");
  }
  if (singbox::routing_node_only_inbound_ids(db).contains(*inbound_id)) {
    return routing_refusal(
        "This inbound is hosted only on a node. Routing applies to inbounds "
        "hosted on the main server.");
  }
  if (auto refused = refuse_unknown_target(db, target)) return *refused;
  if (rules::Refusal refused = rules::check_column("routing_mapping", "target", {.text = target})) {
    return routing_refusal(*refused);
  }

  int64_t mapping_id = 0;
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    if (mapping) {
      const core::RoutingMapping before = *mapping;
      mapping->target = target;
      mapping->is_active = true;
      core::routing_mappings().update_changed(uow, *mapping, before);
    } else {
      mapping.emplace();
      mapping->singbox_inbound_id = *inbound_id;
      mapping->target = target;
      core::routing_mappings().insert(uow, *mapping);
    }
    mapping_id = mapping->id;
    uow.commit();
  }
  auto [ok, error] = router::routing_apply_and_reload(db);
  if (!ok) {
    db::UnitOfWork uow(db);
    core::routing_mappings().remove(uow, mapping_id);
    uow.commit();
    return routing_refusal("Rejected by sing-box: " + error.value_or(""));
  }
  return routing_success("Updated.");
}

}  // namespace tarvo::web
