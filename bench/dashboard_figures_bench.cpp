// The users page's live figures over 50 000 users of the main admin, 5 000 of them online
// (every third with a data limit in GB or MB, every seventh expired, every eleventh held): the
// full dashboard reply (GET /get_dashboard_stats, every user's entry) against the counts the
// page's cards ask for (GET /get_dashboard_stats?counts=1), kept between refreshes as the
// panel keeps them, the counts after a committed write (the changed row read again) and the
// counts read afresh (a first refresh, or one after another process's write), through the route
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
  std::unique_ptr<web::DashboardCountsCache> counts_cache =
      std::make_unique<web::DashboardCountsCache>();
  explicit Routes(db::Database& database) : PanelRoutes(database, kSecret) {
    router.add(
        {"GET"}, "/get_dashboard_stats", "get_dashboard_stats",
        [&database, this](http::Request& r) {
          return web::get_dashboard_stats(r, database, counts_cache.get());
        },
        web::login_required(database));
  }
};

// Before each refresh, outside the timing: nothing, a write the panel makes (a user's counter
// set to what it holds), or a new cache, as for the first refresh or one after another
// process's write (the counts read every row).
enum class Before { nothing, write, new_cache };

void commit_a_write(db::Database& database) {
  db::UnitOfWork uow(database);
  db::execute(uow, "UPDATE \"user\" SET upload_bytes = upload_bytes WHERE id = 1");
  uow.commit();
}

void run(benchmark::State& state, bool postgres, const std::string& target, Before before) {
  db::Database* db = database(postgres);
  if (!db) {
    state.SkipWithError("TARVO_BENCH_PG is not set");
    for (auto _ : state) {
    }
    return;
  }
  bench::set_online_users();
  Routes routes(*db);
  std::function<void()> setup;
  if (before == Before::write) setup = [db] { commit_a_write(*db); };
  if (before == Before::new_cache) {
    setup = [&routes] { routes.counts_cache = std::make_unique<web::DashboardCountsCache>(); };
  }
  bench::time_get(state, routes, target, setup);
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
    Before before;
  };
  for (const Form& form :
       {Form{"Full", "/get_dashboard_stats", Before::nothing},
        Form{"Counts", "/get_dashboard_stats?counts=1", Before::nothing},
        Form{"CountsAfterAWrite", "/get_dashboard_stats?counts=1", Before::write},
        Form{"CountsReadAfresh", "/get_dashboard_stats?counts=1", Before::new_cache}}) {
    for (bool postgres : {false, true}) {
      std::string name = std::string("BM_") + (postgres ? "Postgres" : "Sqlite") + "Figures" +
                         form.name + "50000Users";
      std::string path = form.target;
      Before before = form.before;
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
        run(s, postgres, path, before);
      })->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
