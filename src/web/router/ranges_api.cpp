#include "web/router/ranges_api.hpp"

#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/router.hpp"
#include "core/routing_traffic_sources.hpp"
#include "core/rules/columns.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "router/apply.hpp"
#include "router/ranges.hpp"
#include "web/request/form_readings.hpp"
#include "web/router/replies.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr const char* kForgetSavepoint = "routing_range_forget";

std::optional<core::RoutingRangeMapping> stored_row(db::UnitOfWork& uow,
                                                    const std::string& protocol,
                                                    const std::string& range_value) {
  return core::routing_range_mappings().first(uow, "WHERE protocol = :p AND range_value = :r",
                                              {{"p", protocol}, {"r", range_value}});
}

// Forgets the range's counted traffic in the unit's transaction, inside a savepoint: a failure
// is ignored and rolled back to it, so that it neither undoes nor (on PostgreSQL) aborts what
// the unit commits afterwards.
void forget_range_traffic(db::UnitOfWork& uow, const std::string& protocol,
                          const std::string& range_value) {
  db::execute(uow, std::string("SAVEPOINT ") + kForgetSavepoint);
  try {
    core::routing_traffic_delete_source(uow, core::routing_range_source_key(protocol, range_value));
    db::execute(uow, std::string("RELEASE SAVEPOINT ") + kForgetSavepoint);
  } catch (const std::exception&) {
    db::execute(uow, std::string("ROLLBACK TO SAVEPOINT ") + kForgetSavepoint);
    db::execute(uow, std::string("RELEASE SAVEPOINT ") + kForgetSavepoint);
  }
}

http::Response unroute(db::Database& db, const std::string& protocol,
                       const std::string& range_value, const std::string& label) {
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    if (std::optional<core::RoutingRangeMapping> row = stored_row(uow, protocol, range_value)) {
      const core::RoutingRangeMapping before = *row;
      row->is_active = false;
      row->target = "";
      core::routing_range_mappings().update_changed(uow, *row, before);
    } else {
      core::RoutingRangeMapping added;
      added.protocol = protocol;
      added.range_value = range_value;
      added.label = label;
      added.target = "";
      added.is_active = false;
      core::routing_range_mappings().insert(uow, added);
    }
    uow.commit();
    uow.begin_write();
    forget_range_traffic(uow, protocol, range_value);
    uow.commit();
  }
  router::routing_apply_and_reload(db);
  return routing_success("Not routed.");
}

}  // namespace

http::Response api_routing_ranges_list(http::Request&, db::Database& db) {
  const std::vector<router::ReferenceRange> found = router::routing_discover_reference_ranges(db);
  std::map<std::string, core::RoutingRangeMapping> stored;
  {
    db::UnitOfWork uow(db);
    for (core::RoutingRangeMapping& row :
         core::routing_range_mappings().select(uow, "ORDER BY id")) {
      stored.emplace(row.protocol + ":" + row.range_value, std::move(row));
    }
  }
  Json ranges = Json::array();
  for (const router::ReferenceRange& range : found) {
    Json item = {{"protocol", range.protocol}, {"label", range.label},  {"range", range.range},
                 {"key", range.key},           {"mapping_id", nullptr}, {"target", nullptr},
                 {"is_active", false}};
    if (auto it = stored.find(range.key); it != stored.end()) {
      const bool active = it->second.is_active.value_or(false);
      item["mapping_id"] = it->second.id;
      if (active) item["target"] = it->second.target;
      item["is_active"] = active;
    }
    ranges.push_back(std::move(item));
  }
  return http::Response::json({{"success", true}, {"ranges", std::move(ranges)}});
}

http::Response api_routing_ranges_set(http::Request& request, db::Database& db) {
  const std::string protocol = routing_form_field(request, "protocol");
  const std::string range_value = routing_form_field(request, "range_value");
  const std::string label = routing_form_field(request, "label");
  const std::string target = routing_form_field(request, "target");
  if (protocol.empty() || range_value.empty()) return routing_refusal("Missing range identifier.");
  const std::string key = protocol + ":" + range_value;
  bool detected = false;
  for (const router::ReferenceRange& range : router::routing_discover_reference_ranges(db))
    detected = detected || range.key == key;
  if (!detected) return routing_refusal("This range is no longer detected on the server.");
  try {
    check_text_length("Label", label, ROUTING_RANGE_LABEL_MAX);
  } catch (const std::invalid_argument& e) {
    return routing_refusal(db::shown_error_text(e));
  }
  // The texts by the columns' rules, as the restore takes them.
  for (const auto& [column, text] : {std::pair{"label", &label}, {"target", &target}}) {
    if (rules::Refusal refused =
            rules::check_column("routing_range_mapping", column, {.text = *text})) {
      return routing_refusal(*refused);
    }
  }

  if (target.empty()) return unroute(db, protocol, range_value, label);
  if (auto refused = refuse_unknown_target(db, target)) return *refused;

  int64_t row_id = 0;
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    if (std::optional<core::RoutingRangeMapping> row = stored_row(uow, protocol, range_value)) {
      const core::RoutingRangeMapping before = *row;
      row->target = target;
      if (!label.empty()) row->label = label;
      row->is_active = true;
      core::routing_range_mappings().update_changed(uow, *row, before);
      row_id = row->id;
    } else {
      core::RoutingRangeMapping added;
      added.protocol = protocol;
      added.range_value = range_value;
      added.label = label;
      added.target = target;
      added.is_active = true;
      core::routing_range_mappings().insert(uow, added);
      row_id = added.id;
    }
    uow.commit();
  }
  auto [ok, error] = router::routing_apply_and_reload(db);
  if (!ok) {
    db::UnitOfWork uow(db);
    core::routing_range_mappings().remove(uow, row_id);
    uow.commit();
    return routing_refusal("Rejected by sing-box: " + error.value_or(""));
  }
  return routing_success("Updated.");
}

}  // namespace tarvo::web
