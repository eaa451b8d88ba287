#include "maintenance/diag_loop.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "core/model/audit.hpp"
#include "maintenance/diag_logging.hpp"
#include "maintenance/diag_snapshots.hpp"

namespace tarvo::maintenance {

constexpr int64_t kDefaultInterval = 60;
constexpr double kShortestSleep = 5;

namespace {

// The interval file as the file helpers name it: the settings hold where it really is.
std::string interval_path() {
  return paths::system_path(diag_settings().interval_file);
}

}  // namespace

int64_t get_diag_interval() {
  std::optional<std::string> text;
  try {
    text = files::read_own(interval_path(), files::OWN_MARKER_LIMIT);
  } catch (const std::exception&) {
    return kDefaultInterval;
  }
  if (!text) return kDefaultInterval;
  auto value = pytext::to_int(*text);
  if (!value) return kDefaultInterval;
  return *value;
}

void set_diag_interval(int64_t seconds) {
  try {
    // Replaced, never written through: a FIFO or a link at the path is put aside.
    files::replace(interval_path(), std::to_string(seconds));
  } catch (const std::exception& e) {
    log::warning("The diagnostics interval was not saved: {}", e.what());
  }
}

void diag_loop_pass(db::Database& db) {
  try {
    db::UnitOfWork uow(db);
    log::info("System is running normally (Heartbeat)");
    pyjson::Json payload = collect_diagnostics(uow);
    int64_t id = store_snapshot(uow, "scheduler", payload);
    int64_t itx = payload_count(payload, "postgres", "idle_in_tx");
    int64_t lq = payload_count(payload, "postgres", "active_long_queries");
    diag_logger().info("Auto Snapshot Saved ID:" + std::to_string(id) +
                       " | ITX:" + std::to_string(itx) + " | LQ:" + std::to_string(lq));
    if (itx > 0) {
      diag_logger().warning("Auto Snapshot " + std::to_string(id) + " detected " +
                            std::to_string(itx) + " IDLE IN TX connections!");
    }
    try {
      prune_debug_snapshots(uow, diag_settings().keep_days);
    } catch (const std::exception&) {
      uow.rollback();
    }
  } catch (const std::exception& e) {
    diag_logger().error(std::string("Background Loop Error: ") + e.what());
  }
}

DiagLoop::DiagLoop(db::Database& db, std::function<bool(double)> sleep)
    : db_(db), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [this](double seconds) { return thread_.wait_for(seconds); };
}

void DiagLoop::start_once() {
  // Every request passes here: once started, a read of the flag, no write to its cache line.
  if (started_.load(std::memory_order_acquire) || started_.exchange(true)) return;
  diag_logger().info("Diagnostics Background Loop Started");
  thread_.start([this] { run(); }, "diagnostics loop");
}

void DiagLoop::run() {
  try {
    force_patch_panel_logger();
  } catch (const std::exception& e) {
    // The loop ends here, as an error outside its passes ends it.
    diag_logger().error(std::string("Background Loop Error: ") + e.what());
    return;
  }
  do {
    diag_loop_pass(db_);
  } while (sleep_(std::max<double>(kShortestSleep, static_cast<double>(get_diag_interval()))));
}

}  // namespace tarvo::maintenance
