#include "router/routing_apply.hpp"

namespace tarvo::router {
namespace {

std::mutex g_body_mutex;
RoutingApplyBody g_body;

RoutingApplyBody current_body() {
  std::lock_guard lock(g_body_mutex);
  return g_body;
}

}  // namespace

std::recursive_mutex& routing_apply_lock() {
  static std::recursive_mutex lock;
  return lock;
}

RoutingApplyResult routing_apply_and_reload(db::Database& db, bool force_reload) {
  RoutingApplyBody body = current_body();
  std::lock_guard lock(routing_apply_lock());
  if (!body) return {true, std::nullopt};
  return body(db, force_reload);
}

void set_routing_apply_body(RoutingApplyBody body) {
  std::lock_guard lock(g_body_mutex);
  g_body = std::move(body);
}

}  // namespace tarvo::router
