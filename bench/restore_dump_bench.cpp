// The reading of a backup's PostgreSQL dump by the panel, at size.
//  1. A dump of about 100 MB (pg_dump's own statements, then user-log rows): the rate of the
//     statement reader alone (the check's first read), of the COPY decoder over every row, and
//     of the whole load into the SQLite staging file; then the same dump with one foreign
//     statement at its end, and the time until it is refused.
//  2. When TARVO_BENCH_PG names a server: the panel's own PostgreSQL backup of 2 000 users (and
//     20 000 log rows), pg_dump --clean --if-exists as the backup makes it, staged and merged
//     into a live PostgreSQL database of 1 000 of those users, once merging and once replacing.
// Run by hand: restore_dump_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/free_memory.hpp"
#include "backup/restore/dump_reader.hpp"
#include "backup/restore/merge.hpp"
#include "backup/restore/staging.hpp"
#include "backup/restore/staging/load.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "bench_database.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "users_and_logs.hpp"

namespace {

using namespace tarvo;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// pg_dump's head, a COPY of user_logs of about `bytes`, and pg_dump's tail.
void write_dump(const fs::path& path, size_t bytes, const std::string& tail) {
  std::ofstream out(path, std::ios::binary);
  out << "\\restrict AbC123\nSET statement_timeout = 0;\nSET client_encoding = 'UTF8';\n"
         "SELECT pg_catalog.set_config('search_path', '', false);\n"
         "CREATE TABLE public.user_logs (\n    id integer NOT NULL,\n    username character "
         "varying(80) NOT NULL\n);\n"
         "COPY public.user_logs (id, username, sub_admin_id, action_type, details, old_value, "
         "new_value, performed_by, performed_by_sub_admin_id, created_at) FROM stdin;\n";
  size_t written = 0;
  for (int64_t id = 1; written < bytes; ++id) {
    std::string row = std::to_string(id) + "\tuser" + std::to_string(id % 2000) +
                      "\t\\N\tedit\tchanged the limit of user" + std::to_string(id % 2000) +
                      " to 50 GB\\tand\\nmore\t10\t50\tadmin\t\\N\t2026-01-02 03:04:05.123456\n";
    written += row.size();
    out << row;
  }
  out << "\\.\n\nSELECT pg_catalog.setval('public.user_logs_id_seq', 1, true);\n"
      << tail << "\\unrestrict AbC123\n";
}

class CountRows : public backup::DumpVisitor {
 public:
  bool copy(const backup::DumpCopy&) override { return true; }
  void row(const std::vector<std::optional<std::string>>& fields, size_t) override {
    ++rows;
    bytes += fields.size();
  }
  int64_t rows = 0;
  size_t bytes = 0;
};

void reader_rates() {
  const fs::path dir = fs::temp_directory_path() / ("tarvo-dump-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path dump = dir / "postgres_dump.sql";
  write_dump(dump, 100u << 20, "");
  const double mib = static_cast<double>(fs::file_size(dump)) / (1 << 20);

  auto start = std::chrono::steady_clock::now();
  backup::DumpVisitor statements;
  backup::read_dump_file(dump.string(), statements);
  const double scan = seconds_since(start);
  std::printf("statement reader (rows passed over): %.1f MiB in %.2f s, %.0f MiB/s\n", mib, scan,
              mib / scan);

  start = std::chrono::steady_clock::now();
  CountRows counted;
  backup::read_dump_file(dump.string(), counted);
  const double decode = seconds_since(start);
  std::printf("COPY decoder (every row decoded): %.1f MiB, %lld rows in %.2f s, %.0f MiB/s\n", mib,
              static_cast<long long>(counted.rows), decode, mib / decode);

  start = std::chrono::steady_clock::now();
  backup::StagingLoad load =
      backup::load_dump_into_staging(dump.string(), (dir / "staging.sqlite").string());
  const double staged = seconds_since(start);
  std::printf(
      "load into the SQLite staging: %lld rows in %.2f s, %.0f MiB/s of dump; the file %.1f MiB "
      "(the room asked for: %.1f MiB)\n",
      static_cast<long long>(load.rows), staged, mib / staged,
      static_cast<double>(fs::file_size(dir / "staging.sqlite")) / (1 << 20),
      static_cast<double>(backup::staging_room_needed(fs::file_size(dump))) / (1 << 20));

  write_dump(dump, 100u << 20, "SELECT pg_sleep(40);\n");
  start = std::chrono::steady_clock::now();
  try {
    backup::read_dump_file(dump.string(), statements);
    std::printf("foreign statement NOT refused\n");
  } catch (const backup::DumpForeign& e) {
    std::printf("foreign statement at the end of %.0f MiB refused in %.2f s (%s)\n", mib,
                seconds_since(start), e.reason().c_str());
  }
  fs::remove_all(dir);
}

void restore_times() {
  auto source = bench::postgres_database(
      "dump_source", [](db::Database& d) { bench::fill_users_and_logs(d, "u", 2000, 20000); });
  if (!source) {
    std::printf("postgres: skipped (TARVO_BENCH_PG is not set)\n");
    return;
  }
  const fs::path extract =
      fs::temp_directory_path() / ("tarvo-dump-extract-" + std::to_string(getpid()));
  fs::create_directories(extract / "root" / "instance");
  const std::string dump = (extract / "root" / "instance" / "postgres_dump.sql").string();
  proc::Result dumped = proc::run({"pg_dump", "-d", source->server + " dbname=" + source->name,
                                   "--clean", "--if-exists", "-f", dump});
  if (!dumped.ok()) {
    std::printf("pg_dump failed: %s\n", dumped.err.c_str());
    return;
  }
  for (bool replace : {false, true}) {
    auto live = bench::postgres_database(
        replace ? "dump_live_r" : "dump_live_m",
        [](db::Database& d) { bench::fill_users_and_logs(d, "u", 1000, 1000); });
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<backup::PreparedStaging> prepared =
        backup::prepare_staging(extract.string(), "bench", "");
    const double staged = seconds_since(start);
    pyjson::Json summary =
        backup::merge_restore_database(*live->database, extract.string(), "bench", "", prepared,
                                       replace, backup::default_staging_steps());
    const double total = seconds_since(start);
    const double goal = replace ? 2 * 4.1 : 2 * 3.1;
    std::printf(
        "postgres backup of 2000 users, %s: %.2f s (staging %.2f s, merge %.2f s), goal "
        "<= %.1f s (%s), mode %s\n",
        replace ? "replace" : "merge", total, staged, total - staged, goal,
        total <= goal ? "met" : "missed", summary.value("mode", std::string()).c_str());
  }
  fs::remove_all(extract);
}

}  // namespace

int main() {
  tarvo::app::tune_allocator();
  timeutil::set_process_timezone();
  reader_rates();
  restore_times();
  return 0;
}
