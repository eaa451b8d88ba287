// The signed-in main admin's users page (GET / through the route table, the session guard, the
// real page handler and the templates of the source tree) and the figures its cards are filled
// from (GET /get_dashboard_stats), over no users and over 50 000 users of the main admin (every
// third with a data limit, every seventh expired, every fifth with L2TP as well, notes on every
// tenth). On SQLite (a temporary file) and, when TARVO_BENCH_PG names a server ("host=...
// port=... user=postgres dbname=postgres"), on a fresh PostgreSQL database there.
#include <benchmark/benchmark.h>
#include <soci/soci.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "bench_database.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "panel_routes.hpp"
#include "timed_get.hpp"
#include "web/request/entry.hpp"
#include "web/request/guards.hpp"
#include "web/users/dashboard_stats.hpp"
#include "web/users/list/pages.hpp"

namespace {

using namespace tarvo;

constexpr const char* kSecret = "bench-secret";
constexpr int64_t kGB = 1073741824;

void fill(db::Database& database, int count) {
  core::create_all_tables(database);
  const timeutil::DateTime now = timeutil::now_local();
  std::vector<core::User> rows(count);
  for (int i = 0; i < count; ++i) {
    core::User& u = rows[i];
    u.username = "user" + std::to_string(100000 + i);
    if (i % 3 == 0) u.data_limit = 10;
    u.download_bytes = (i % 13) * kGB;
    u.upload_bytes = i;
    if (i % 7 == 0)
      u.expiry_date = timeutil::add_days(now, -1);
    else if (i % 2 == 0)
      u.expiry_date = timeutil::add_days(now, 30);
    if (i % 5 == 0) u.enable_l2tp = true;
    if (i % 10 == 0) u.notes = "customer " + std::to_string(i);
  }
  db::UnitOfWork uow(database);
  core::users().insert_many(uow, rows);
  uow.commit();
  bench::vacuum_after_fill(database);
}

// One filled database per engine and size, made on first use.
db::Database* database(bool postgres, int users) {
  static std::map<std::pair<bool, int>, std::unique_ptr<bench::BenchDatabase>> made;
  auto key = std::pair{postgres, users};
  auto it = made.find(key);
  if (it == made.end()) {
    std::string stem = "userspage" + std::to_string(users);
    auto filler = [users](db::Database& d) { fill(d, users); };
    it = made.emplace(key, postgres ? bench::postgres_database(stem, filler)
                                    : bench::sqlite_database(stem, filler))
             .first;
  }
  return it->second ? it->second->database.get() : nullptr;
}

struct Routes : bench::PanelRoutes {
  explicit Routes(db::Database& database) : PanelRoutes(database, kSecret) {
    panel.set_secret_key(kSecret);
    panel.set_role_pages(web::user_list_pages(panel, kSecret));
    router.add({"GET"}, "/", "index_root",
               [this](http::Request& r) { return web::index_root(r, panel); });
    router.add(
        {"GET"}, "/get_dashboard_stats", "get_dashboard_stats",
        [&database](http::Request& r) { return web::get_dashboard_stats(r, database); },
        web::login_required(database));
  }
};

void run(benchmark::State& state, bool postgres, int users, const std::string& target) {
  db::Database* db = database(postgres, users);
  if (!db) {
    state.SkipWithError("TARVO_BENCH_PG is not set");
    for (auto _ : state) {
    }
    return;
  }
  Routes routes(*db);
  bench::time_get(state, routes, target);
}

const bool registered = [] {
  // The settings, the unit file and the certificate folder of an empty root, not the host's.
  static const std::string root = (std::filesystem::temp_directory_path() /
                                   ("tarvo-userspage-root-" + std::to_string(getpid())))
                                      .string();
  std::filesystem::create_directories(root + "/etc/ssl/tarvocore");
  std::filesystem::create_directories(root + "/root");
  std::filesystem::create_directories(root + "/etc/openvpn/server");
  std::ofstream(root + "/etc/openvpn/server/server.conf") << "port 1194\nproto udp\n";
  ::setenv("TARVO_ROOT", root.c_str(), 1);
  std::atexit([] { std::filesystem::remove_all(root); });
  for (const auto& [view, target] :
       {std::pair{"Page", "/"}, std::pair{"Figures", "/get_dashboard_stats"}}) {
    for (int users : {0, 50'000}) {
      for (bool postgres : {false, true}) {
        std::string name = std::string("BM_") + (postgres ? "Postgres" : "Sqlite") + view +
                           std::to_string(users) + "Users";
        std::string path = target;
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
          run(s, postgres, users, path);
        })->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

}  // namespace
