// The diagnostics endpoints' work: the log viewer's 5000-line tail of a 10 MB panel log, and one
// snapshot taken on demand on PostgreSQL (collected with both 10 MB logs' tails, stored, and the
// expired ones pruned) when TARVO_BENCH_PG names a server.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/timeutil.hpp"
#include "bench_database.hpp"
#include "core/schema_upkeep.hpp"
#include "maintenance/diag_log_view.hpp"
#include "maintenance/diag_logging.hpp"
#include "maintenance/diag_snapshots.hpp"

namespace {

using namespace tarvo;

// A folder with a 10 MB panel log and debug log of typical lines.
struct Logs {
  std::filesystem::path dir;
  Logs() {
    dir = std::filesystem::temp_directory_path() / ("tarvo-diag-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "logs");
    for (const char* name : {"panel.log", "logs/debug.log"}) {
      std::ofstream out(dir / name);
      for (size_t bytes = 0, i = 0; bytes < 10000000; ++i) {
        std::string line = "2025-01-31 23:59:59 [PANEL] " +
                           std::string(i % 10 == 0 ? "ERROR" : "INFO") + ": user" +
                           std::to_string(i) + " traffic tick merged 3 sessions, 12 deltas\n";
        out << line;
        bytes += line.size();
      }
    }
    maintenance::DiagSettings s;
    s.panel_log_path = (dir / "panel.log").string();
    s.debug_log_path = (dir / "logs/debug.log").string();
    s.interval_file = (dir / "logs/diag_interval.txt").string();
    maintenance::set_diag_settings(s);
  }
  ~Logs() { std::filesystem::remove_all(dir); }
};

void BM_LogViewer5000Lines(benchmark::State& state) {
  Logs logs;
  // The selection and its JSON reply, as the endpoint writes it.
  for (auto _ : state) {
    maintenance::LogSelection s = maintenance::select_log_lines({"panel", 5000, "all"}, 500, 5000);
    pyjson::Json reply{{"ok", true},       {"name", s.name},     {"path", s.path},
                       {"lines", s.lines}, {"filter", s.filter}, {"tail", s.tail}};
    benchmark::DoNotOptimize(
        pyjson::dumps(reply, {.separators = pyjson::Separators{",", ":"}, .sort_keys = true}));
  }
}
BENCHMARK(BM_LogViewer5000Lines)->Unit(benchmark::kMillisecond);

void BM_SnapshotOnPostgres(benchmark::State& state) {
  timeutil::set_process_timezone();
  auto database =
      bench::postgres_database("diag", [](db::Database& db) { core::create_all_tables(db); });
  if (!database) {
    state.SkipWithError("TARVO_BENCH_PG is not set");
    return;
  }
  Logs logs;
  maintenance::setup_debug_logger();
  // What the on-demand snapshot does: collect, store, prune.
  for (auto _ : state) {
    db::UnitOfWork uow(*database->database);
    pyjson::Json doc = maintenance::collect_diagnostics(uow);
    benchmark::DoNotOptimize(maintenance::store_snapshot(uow, "panel", doc));
    maintenance::prune_debug_snapshots(uow, 7);
  }
  maintenance::reset_diag_logging_for_tests();
}
BENCHMARK(BM_SnapshotOnPostgres)->Unit(benchmark::kMillisecond);

}  // namespace
