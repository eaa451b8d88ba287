// The main admin's sub-admin management page and its card list over 1 000 sub-admins owning
// 100 000 users (mixed switches, expiries, limits, credit wallets, permission lists and own
// domains): GET sub_admins_management and api_sub_admins_list through the route table, the
// session guard and the real templates, unfiltered (every card) and with each filter. On SQLite
// (a temporary file) and, when TARVO_BENCH_PG names a server ("host=... port=... user=postgres
// dbname=postgres"), on a fresh PostgreSQL database there.
#include <benchmark/benchmark.h>

#include <soci/soci.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "bench_database.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "http/app.hpp"
#include "http/session.hpp"
#include "http/templates.hpp"
#include "panel_routes.hpp"
#include "timed_get.hpp"
#include "web/request/guards.hpp"
#include "web/sub_admins/management.hpp"

namespace {

using namespace tarvo;

constexpr const char* kSecret = "bench-secret";
constexpr int kSubAdmins = 1'000;
constexpr int kUsersEach = 100;
constexpr int64_t kGB = 1073741824;

void fill(db::Database& database) {
  core::create_all_tables(database);
  const timeutil::DateTime now = timeutil::now_local();
  db::UnitOfWork uow(database);
  for (int i = 0; i < 8; ++i) {
    core::WireGuardInstance wg;
    wg.name = "wg" + std::to_string(i + 2);
    wg.port = 51830 + i;
    wg.subnet = "10.8" + std::to_string(i) + ".0.0/16";
    wg.display_name = "Instance " + std::to_string(i);
    core::wireguard_instances().insert(uow, wg);
    core::SingboxInbound in;
    in.tag = "in-" + std::to_string(i);
    in.type = i % 2 ? "vless" : "trojan";
    in.listen_port = 8440 + i;
    core::singbox_inbounds().insert(uow, in);
  }
  std::vector<core::SubAdmin> sellers(kSubAdmins);
  for (int i = 0; i < kSubAdmins; ++i) {
    core::SubAdmin& s = sellers[i];
    s.username = "seller" + std::to_string(10000 + i);
    s.password_hash = "x";
    s.is_active = i % 9 != 0;
    if (i % 7 == 0) s.expiry_date = timeutil::add_days(now, -3);
    if (i % 7 == 1) s.expiry_date = timeutil::add_days(now, 40);
    if (i % 2 == 0) s.max_users_limit = 150;
    if (i % 3 == 0) s.total_usage_quota_gb = 500;
    s.total_data_used_bytes = (i % 400) * kGB;
    if (i % 5 == 0) {
      s.allocation_mode = "credit";
      s.wallet_balance = 1000.0 * i;
      s.price_per_gb = 2500;
    }
    if (i % 4 == 0) s.notes = "partner " + std::to_string(i);
    if (i % 6 == 0) s.telegram_id = "@seller" + std::to_string(i);
    s.allow_l2tp = i % 2 == 0;
    s.allow_wg1 = i % 3 != 0;
    s.allowed_wg_instances = i % 4 == 0 ? R"(["wg2", "wg5"])" : "[]";
    s.allowed_singbox_inbounds = i % 3 == 0 ? R"(["in-1", "in-4", "in-7"])" : "[]";
    s.allowed_servers = R"(["main_config_0", "node_config_1"])";
    if (i % 10 == 0) s.panel_port = 20000 + i;
  }
  core::sub_admins().insert_many(uow, sellers);
  std::vector<core::User> users;
  users.reserve(kSubAdmins * kUsersEach);
  for (int i = 0; i < kSubAdmins * kUsersEach; ++i) {
    core::User& u = users.emplace_back();
    u.username = "u" + std::to_string(100000 + i);
    u.sub_admin_id = sellers[i % kSubAdmins].id;
  }
  core::users().insert_many(uow, users);
  for (int i = 0; i < kSubAdmins; i += 20) {
    core::SSLDomain d;
    d.domain = "panel" + std::to_string(i) + ".example";
    d.role = "reseller_panel";
    d.sub_admin_id = sellers[i].id;
    core::ssl_domains().insert(uow, d);
  }
  core::SSLDomain main;
  main.domain = "panel.example";
  core::ssl_domains().insert(uow, main);
  uow.commit();
  bench::vacuum_after_fill(database);
}

db::Database& sqlite() {
  static std::unique_ptr<bench::BenchDatabase> made = bench::sqlite_database("sapage", fill);
  return *made->database;
}

db::Database* postgres() {
  static std::unique_ptr<bench::BenchDatabase> made = bench::postgres_database("sapage", fill);
  return made ? made->database.get() : nullptr;
}

// Both views as the web application mounts them, with a signed main-admin session.
struct Routes : bench::PanelRoutes {
  explicit Routes(db::Database& database) : PanelRoutes(database, kSecret) {
    router.add(
        {"GET"}, "/sub_admins_management", "sub_admins_management",
        [this](http::Request& r) { return web::sub_admins_management(r, panel); },
        web::main_admin_required());
    router.add(
        {"GET"}, "/api_sub_admins_list", "api_sub_admins_list",
        [this](http::Request& r) { return web::api_sub_admins_list(r, panel); },
        web::main_admin_required());
  }
};

void run(benchmark::State& state, db::Database* database, const std::string& target) {
  if (!database) {
    state.SkipWithError("TARVO_BENCH_PG is not set");
    for (auto _ : state) {
    }
    return;
  }
  Routes routes(*database);
  bench::time_get(state, routes, target);
}

const std::pair<const char*, const char*> kQueries[] = {
    {"All", ""},
    {"Active", "status=active"},
    {"Expired", "status=expired"},
    {"Search", "search=seller1"},
    {"Protocols", "protocol=l2tp,wireguard,singbox"},
};

const bool registered = [] {
  // The settings, the unit file and the certificate folder of an empty root, not the host's.
  static const std::string root =
      (std::filesystem::temp_directory_path() / ("tarvo-sapage-root-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(root + "/etc/ssl/tarvocore");
  std::filesystem::create_directories(root + "/root");
  ::setenv("TARVO_ROOT", root.c_str(), 1);
  std::atexit([] { std::filesystem::remove_all(root); });
  for (const auto& [view, path] : {std::pair{"Page", "/sub_admins_management?"},
                                   std::pair{"Cards", "/api_sub_admins_list?"}}) {
    for (const auto& [name, query] : kQueries) {
      std::string target = std::string(path) + query;
      std::string stem = std::string(view) + name;
      benchmark::RegisterBenchmark(("BM_Sqlite" + stem).c_str(), [target](benchmark::State& s) {
        run(s, &sqlite(), target);
      })->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_Postgres" + stem).c_str(), [target](benchmark::State& s) {
        run(s, postgres(), target);
      })->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
