#include "router/range_upkeep.hpp"

#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "core/model/router.hpp"
#include "core/routing_traffic_sources.hpp"
#include "core/settings.hpp"
#include "router/apply.hpp"
#include "router/constants.hpp"
#include "router/ranges.hpp"
#include "router/singbox_binary.hpp"
#include "router/targets.hpp"

namespace tarvo::router {
namespace {

using ProtocolAndText = std::pair<std::string, std::string>;

// Forgets the traffic figures of a mapping's range. A failure is not the mapping's concern: the
// row is changed all the same.
void forget_range_source(db::UnitOfWork& uow, const core::RoutingRangeMapping& row) {
  try {
    core::routing_traffic_delete_source(
        uow, core::routing_range_source_key(row.protocol, row.range_value));
  } catch (const std::exception& e) {
    log::debug("Routing: could not forget the traffic of {}:{}: {}", row.protocol,
               log::shown(row.range_value), e.what());
  }
}

// Switches a mapping off with an empty target; false when it already is.
bool switch_off(db::UnitOfWork& uow, core::RoutingRangeMapping& row) {
  if (!row.is_active.value_or(false) && row.target.empty()) return false;
  forget_range_source(uow, row);
  const core::RoutingRangeMapping before = row;
  row.is_active = false;
  row.target.clear();
  core::routing_range_mappings().update_changed(uow, row, before);
  return true;
}

}  // namespace

bool routing_reconcile_range_mappings(db::Database& db) {
  // (protocol, label) -> the range found now; a later range of the same pair wins.
  std::map<ProtocolAndText, std::string> current;
  for (const ReferenceRange& range : routing_discover_reference_ranges(db)) {
    current[{range.protocol, range.label}] = range.range;
  }
  db::UnitOfWork uow(db);
  uow.begin_write();
  std::vector<core::RoutingRangeMapping> rows =
      core::routing_range_mappings().select(uow, "ORDER BY id");
  // The (protocol, range) pairs the rows hold: unique in the table.
  std::set<ProtocolAndText> held;
  // The groups in the order of their first rows; rows without a label belong to no range.
  std::vector<ProtocolAndText> order;
  std::map<ProtocolAndText, std::vector<core::RoutingRangeMapping*>> groups;
  for (core::RoutingRangeMapping& row : rows) {
    held.insert({row.protocol, row.range_value});
    if (!row.label) continue;
    auto [it, fresh] = groups.try_emplace({row.protocol, *row.label});
    if (fresh) order.push_back(it->first);
    it->second.push_back(&row);
  }
  bool changed = false;
  for (const ProtocolAndText& pair : order) {
    auto found = current.find(pair);
    if (found == current.end()) continue;
    const std::string& range = found->second;
    std::vector<core::RoutingRangeMapping*>& group = groups[pair];
    core::RoutingRangeMapping* kept = nullptr;
    for (core::RoutingRangeMapping* row : group) {
      if (row->range_value == range) {
        kept = row;
        break;
      }
    }
    if (!kept) {
      if (held.contains({pair.first, range})) {
        // Moving onto a range another group's row holds would break the unique pair and with
        // it the commit of every later reconcile.
        log::warning(
            "Routing: range mappings of {} \"{}\" stay on {}: the new range {} belongs to another "
            "mapping",
            pair.first, log::shown(pair.second), log::shown(group.front()->range_value),
            log::shown(range));
        continue;
      }
      kept = group.front();
      forget_range_source(uow, *kept);
      held.erase({kept->protocol, kept->range_value});
      held.insert({kept->protocol, range});
      const core::RoutingRangeMapping before = *kept;
      kept->range_value = range;
      core::routing_range_mappings().update_changed(uow, *kept, before);
      changed = true;
    }
    for (core::RoutingRangeMapping* row : group) {
      if (row->id != kept->id && switch_off(uow, *row)) changed = true;
    }
  }
  uow.commit();
  return changed;
}

bool routing_clear_target_references(db::Database& db, const std::string& tag) {
  bool changed = false;
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    const db::Params by_target{{"t", tag}};
    for (core::RoutingRangeMapping& row :
         core::routing_range_mappings().select(uow, "WHERE target = :t ORDER BY id", by_target)) {
      switch_off(uow, row);
      changed = true;
    }
    for (core::RoutingMapping& row :
         core::routing_mappings().select(uow, "WHERE target = :t ORDER BY id", by_target)) {
      const core::RoutingMapping before = row;
      row.is_active = false;
      row.target.clear();
      core::routing_mappings().update_changed(uow, row, before);
      changed = true;
    }
    for (const core::RoutingRule& rule :
         core::routing_rules().select(uow, "WHERE target = :t ORDER BY id", by_target)) {
      core::routing_rules().remove(uow, rule.id);
      changed = true;
    }
    if (changed) uow.commit();
  }
  if (routing_iran_default_stored_target() == tag) {
    core::update_settings([](pyjson::Json& settings) {
      settings[ROUTING_IRAN_DEFAULT_TARGET_KEY] = "direct";
      return true;
    });
    changed = true;
  }
  return changed;
}

void routing_reconcile_ranges_job(db::Database& db) {
  // Without the sing-box executable there is no router to apply; the next apply after it is
  // installed builds from the rows kept in step here.
  if (!routing_reconcile_range_mappings(db) || !singbox_binary_installed()) return;
  auto [ok, message] = routing_apply_and_reload(db);
  if (!ok) log::error("routing range reconcile apply failed: {}", message.value_or("None"));
}

}  // namespace tarvo::router
