#include "app/router_work.hpp"

#include <exception>
#include <utility>

#include "base/log.hpp"
#include "router/bootstrap.hpp"
#include "router/geo_files.hpp"

namespace tarvo::app {

RouterWork::RouterWork(db::Database& db, std::string secret_key)
    : db_(db),
      traffic_monitor_(db),
      node_ping_worker_(db),
      relay_watchdog_(db, std::move(secret_key)),
      dns_ir_watch_(db) {}

RouterWork::~RouterWork() {
  stop();
}

void RouterWork::after_the_delay(exec::StoppableThread& thread, void (*task)(db::Database&)) {
  thread.start(
      [this, &thread, task] {
        try {
          if (thread.wait_until(thread.started_at() + router::ROUTING_BOOTSTRAP_DELAY)) task(db_);
        } catch (const std::exception& e) {
          log::write_exception(log::Level::error, "Routing start task failed", e);
        }
        ++start_tasks_done_;
      },
      "router work");
}

void RouterWork::start() {
  router::routing_tell_singbox_setup();
  after_the_delay(bootstrap_, router::routing_bootstrap_async);
  after_the_delay(geo_files_, [](db::Database&) { router::routing_ensure_geo_files(); });
  router::routing_traffic_preload(db_);
  traffic_monitor_.start();
  node_ping_worker_.start();
  relay_watchdog_.start();
  dns_ir_watch_.start();
}

void RouterWork::stop() {
  bootstrap_.stop();
  geo_files_.stop();
  traffic_monitor_.stop();
  node_ping_worker_.stop();
  relay_watchdog_.stop();
  dns_ir_watch_.stop();
}

}  // namespace tarvo::app
