// The users page's live figures over 50 000 users of the main admin, 5 000 of them online
// (every third with a data limit in GB or MB, every seventh expired, every eleventh held): the
// full dashboard reply (GET /get_dashboard_stats, every user's entry) against the counts the
// page's cards ask for (GET /get_dashboard_stats?counts=1), kept between refreshes as the
// panel keeps them, and the counts after a committed write (counted again), through the route
// table and the session guard; time and reply bytes per refresh. On SQLite (a temporary file) and,
// when TARVO_BENCH_PG names a server ("host=... port=... user=postgres dbname=postgres"), on a
// fresh PostgreSQL database there.
#include <benchmark/benchmark.h>
#include <soci/soci.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_database.hpp"
#include "bench_users.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "panel_routes.hpp"
#include "timed_get.hpp"
#include "web/request/guards.hpp"
#include "web/users/dashboard_stats.hpp"

namespace {

using namespace tarvo;

constexpr const char* kSecret = "bench-secret";

void fill(db::Database& database) {
  core::create_all_tables(database);
  const timeutil::DateTime now = timeutil::now_local();
  std::vector<core::User> rows(bench::kUsers);
  for (int i = 0; i < bench::kUsers; ++i) {
    core::User& u = rows[i];
    u.username = bench::name_of(i);
    if (i % 3 == 0) {
      u.data_limit = i % 2 ? 500 : 10;
      u.data_limit_unit = i % 2 ? "MB" : "GB";
    }
    u.download_bytes = (i % 13) * bench::kGB / 2;
    u.upload_bytes = i;
    if (i % 7 == 0)
      u.expiry_date = timeutil::add_days(now, -1 - i % 30);
    else if (i % 2 == 0)
      u.expiry_date = timeutil::add_seconds(now, (i % 40) * 86400 + i);
    if (i % 11 == 0) u.disabled_until = timeutil::add_days(now, 1);
  }
  db::UnitOfWork uow(database);
  core::users().insert_many(uow, rows);
  uow.commit();
  bench::vacuum_after_fill(database);
}

db::Database* database(bool postgres) {
  static std::map<bool, std::unique_ptr<bench::BenchDatabase>> made;
  auto it = made.find(postgres);
  if (it == made.end()) {
    it = made.emplace(postgres, postgres ? bench::postgres_database("dashfigures", fill)
                                         : bench::sqlite_database("dashfigures", fill))
             .first;
  }
  return it->second ? it->second->database.get() : nullptr;
}

struct Routes : bench::PanelRoutes {
  web::DashboardCountsCache counts_cache;
  explicit Routes(db::Database& database) : PanelRoutes(database, kSecret) {
    router.add(
        {"GET"}, "/get_dashboard_stats", "get_dashboard_stats",
        [&database, this](http::Request& r) {
          return web::get_dashboard_stats(r, database, &counts_cache);
        },
        web::login_required(database));
  }
};

// A write the panel counts (a user's counter set to what it holds), outside the timing.
void commit_a_write(db::Database& database) {
  db::UnitOfWork uow(database);
  db::execute(uow, "UPDATE \"user\" SET upload_bytes = upload_bytes WHERE id = 1");
  uow.commit();
}

void run(benchmark::State& state, bool postgres, const std::string& target, bool after_write) {
  db::Database* db = database(postgres);
  if (!db) {
    state.SkipWithError("TARVO_BENCH_PG is not set");
    for (auto _ : state) {
    }
    return;
  }
  bench::set_online_users();
  Routes routes(*db);
  bench::time_get(state, routes, target,
                  after_write ? std::function<void()>([db] { commit_a_write(*db); }) : nullptr);
}

const bool registered = [] {
  static const std::string root = (std::filesystem::temp_directory_path() /
                                   ("tarvo-dashfigures-root-" + std::to_string(getpid())))
                                      .string();
  std::filesystem::create_directories(root + "/root");
  ::setenv("TARVO_ROOT", root.c_str(), 1);
  std::atexit([] { std::filesystem::remove_all(root); });
  struct Form {
    const char* name;
    const char* target;
    bool after_write;
  };
  for (const Form& form : {Form{"Full", "/get_dashboard_stats", false},
                           Form{"Counts", "/get_dashboard_stats?counts=1", false},
                           Form{"CountsAfterAWrite", "/get_dashboard_stats?counts=1", true}}) {
    for (bool postgres : {false, true}) {
      std::string name = std::string("BM_") + (postgres ? "Postgres" : "Sqlite") + "Figures" +
                         form.name + "50000Users";
      std::string path = form.target;
      bool after_write = form.after_write;
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
        run(s, postgres, path, after_write);
      })->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
