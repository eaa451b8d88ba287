#include "core/routing_traffic_memory.hpp"

#include <atomic>

namespace tarvo::core {
namespace {

std::atomic<bool> g_sources_dirty{false};

}  // namespace

std::recursive_mutex& routing_traffic_lock() {
  static std::recursive_mutex lock;
  return lock;
}

RoutingTrafficMemory& routing_traffic_memory() {
  static RoutingTrafficMemory memory;
  return memory;
}

bool routing_traffic_sources_dirty() {
  return g_sources_dirty.load();
}

void set_routing_traffic_sources_dirty(bool dirty) {
  g_sources_dirty.store(dirty);
}

void routing_traffic_forget(const std::string& source_key) {
  set_routing_traffic_sources_dirty(true);
  std::lock_guard lock(routing_traffic_lock());
  RoutingTrafficMemory& memory = routing_traffic_memory();
  memory.totals.erase(source_key);
  memory.live.erase(source_key);
  memory.short_history.erase(source_key);
}

void reset_routing_traffic_memory() {
  std::lock_guard lock(routing_traffic_lock());
  routing_traffic_memory() = RoutingTrafficMemory{};
  set_routing_traffic_sources_dirty(false);
}

}  // namespace tarvo::core
