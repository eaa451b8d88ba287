#include "router/apply.hpp"

namespace tarvo::router {
namespace {

struct Steps {
  RoutingApplyBody body;
  RoutingApplyReload reload;
};

std::mutex g_steps_mutex;
Steps g_steps;

Steps current_steps() {
  std::lock_guard lock(g_steps_mutex);
  return g_steps;
}

}  // namespace

std::recursive_mutex& routing_apply_lock() {
  static std::recursive_mutex lock;
  return lock;
}

RoutingApplyResult routing_apply_and_reload(db::Database& db, bool force_reload) {
  const Steps steps = current_steps();
  RoutingApplyResult result;
  {
    std::lock_guard lock(routing_apply_lock());
    if (!steps.body) return {true, std::nullopt};
    result = steps.body(db, force_reload);
  }
  if (!result.first || !steps.reload) return result;
  if (!steps.reload(force_reload)) return {false, "sing-box reload failed"};
  return result;
}

void set_routing_apply_body(RoutingApplyBody body, RoutingApplyReload reload) {
  std::lock_guard lock(g_steps_mutex);
  g_steps = {std::move(body), std::move(reload)};
}

}  // namespace tarvo::router
