#include "router/traffic/worker.hpp"

#include <algorithm>
#include <memory>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "router/traffic/long_history.hpp"
#include "router/traffic/short_history.hpp"
#include "router/traffic/totals.hpp"

namespace tarvo::router {
namespace {

// Runs a periodic job when its interval has passed since its mark, moving the mark first.
void when_due(double finished, double& mark, double interval,
              const std::function<void(db::Database&)>& job, db::Database& db) {
  if (finished - mark < interval) return;
  mark = finished;
  try {
    job(db);
  } catch (const std::exception&) {
    // tried again after its full interval
  }
}

}  // namespace

RoutingTrafficMonitorSteps routing_traffic_monitor_steps() {
  return {routing_traffic_monitor_tick, routing_traffic_sample_short_history,
          routing_traffic_sample_long_history, routing_traffic_flush_totals};
}

RoutingTrafficMonitorLoop::RoutingTrafficMonitorLoop(db::Database& db,
                                                     RoutingTrafficMonitorSteps steps)
    : db_(db), steps_(std::move(steps)) {
  const double now = timeutil::now();
  state_.last_poll_time = now;
  last_short_ = last_long_ = last_flush_ = now;
}

void RoutingTrafficMonitorLoop::cycle() {
  const double tick_started = timeutil::now();
  try {
    steps_.tick(db_, state_);
  } catch (const std::exception& e) {
    log::error("routing traffic monitor tick failed: {}", e.what());
  }
  const double tick_finished = timeutil::now();
  when_due(tick_finished, last_short_, ROUTING_TRAFFIC_SHORT_INTERVAL, steps_.sample_short, db_);
  when_due(tick_finished, last_long_, ROUTING_TRAFFIC_LONG_INTERVAL, steps_.sample_long, db_);
  when_due(tick_finished, last_flush_, ROUTING_TRAFFIC_FLUSH_INTERVAL, steps_.flush, db_);
  delay_ = std::min(ROUTING_TRAFFIC_MAX_DELAY,
                    std::max(ROUTING_TRAFFIC_MIN_DELAY,
                             ROUTING_TRAFFIC_DELAY_FACTOR * (tick_finished - tick_started)));
}

void RoutingTrafficMonitorLoop::run(const std::function<bool(double seconds)>& sleep) {
  while (sleep(delay_)) cycle();
}

void RoutingTrafficMonitor::start() {
  auto loop = std::make_shared<RoutingTrafficMonitorLoop>(db_);
  thread_.start(
      [this, loop] {
        // The first pause counts from start(), the others from the end of the cycle before.
        bool first = true;
        loop->run([&](double seconds) {
          double from = first ? thread_.started_at() : timeutil::monotonic();
          first = false;
          return thread_.wait_until(from + seconds);
        });
      },
      "routing traffic worker");
}

void routing_traffic_preload(db::Database& db) {
  try {
    routing_traffic_load_totals(db);
    routing_traffic_load_short_history(db);
  } catch (const std::exception& e) {
    log::console(std::string("⚠️ Routing traffic totals preload failed: ") + e.what());
  }
}

}  // namespace tarvo::router
