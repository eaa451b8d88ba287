// The user table's list route over 50 000 users (mixed owners, limits and expiries; 5 000 with
// live connections): pages of GET /api/v1/users/list through the route table, the session
// guard and the real templates, with a search, each status filter, protocols, each sort both
// ways, another owner's view and a deep page. On SQLite (a temporary file) and, when
// TARVO_BENCH_PG names a server ("host=... port=... user=postgres dbname=postgres"), on a fresh
// PostgreSQL database there.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "bench_database.hpp"
#include "core/model_users.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "http/app.hpp"
#include "http/session.hpp"
#include "http/templates.hpp"
#include "users/user_status_cache.hpp"
#include "web/guards.hpp"
#include "web/users_list_api.hpp"

namespace {

using namespace tarvo;

constexpr int kUsers = 50'000;
constexpr int kOnline = 5'000;
constexpr int kSubAdmins = 20;
constexpr int64_t kGB = 1073741824;
constexpr const char* kSecret = "bench-secret";

std::string name_of(int i) {
  return "user" + std::to_string(100000 + i);
}

// Every other user belongs to one of 20 sub-admins, the rest to the main admin; every third has
// a limit of 10 GB or 500 MB, every seventh has expired, every other one expires within 40 days,
// every eleventh is held; L2TP on every fifth, WireGuard instances on every ninth, notes on every
// tenth.
void fill(db::Database& database) {
  db::create_all(database, core::user_tables());
  timeutil::DateTime now = timeutil::now_local();
  {
    db::UnitOfWork uow(database);
    for (int s = 0; s < kSubAdmins; ++s) {
      core::SubAdmin row;
      row.username = "seller" + std::to_string(s);
      row.password_hash = "x";
      core::sub_admins().insert(uow, row);
    }
    uow.commit();
  }
  std::vector<core::User> rows(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    core::User& u = rows[i];
    u.username = name_of(i);
    if (i % 2 == 1) u.sub_admin_id = 1 + (i / 2) % kSubAdmins;
    if (i % 3 == 0) {
      u.data_limit = i % 2 ? 500 : 10;
      u.data_limit_unit = i % 2 ? "MB" : "GB";
    }
    u.download_bytes = (i % 13) * kGB / 2;
    u.upload_bytes = i;
    if (i % 7 == 0)
      u.expiry_date = timeutil::add_days(now, -1 - i % 30);
    else if (i % 2 == 0)
      u.expiry_date = timeutil::add_seconds(now, (i % 40) * 86400 + i);
    if (i % 11 == 0) u.disabled_until = timeutil::add_days(now, 1);
    if (i % 5 == 0) u.enable_l2tp = true;
    if (i % 9 == 0) u.allowed_wg_instances = R"(["wg2"])";
    if (i % 10 == 0) u.notes = "customer " + std::to_string(i);
  }
  db::UnitOfWork uow(database);
  core::users().insert_many(uow, rows);
  uow.commit();
  // PostgreSQL's autovacuum analyses a table this fresh within its first minute; the pages are
  // measured against those statistics.
  if (database.engine() == db::Engine::postgres) {
    db::UnitOfWork analyse(database);
    db::execute(analyse, "ANALYZE \"user\"");
    analyse.commit();
  }
}

db::Database& sqlite() {
  static std::unique_ptr<bench::BenchDatabase> made = bench::sqlite_database("ulist-api", fill);
  return *made->database;
}

db::Database* postgres() {
  static std::unique_ptr<bench::BenchDatabase> made = bench::postgres_database("ulist_api", fill);
  return made ? made->database.get() : nullptr;
}

// The route as the web application mounts it, with a signed main-admin session.
struct Route {
  http::Router router;
  http::App app{router};
  http::Sessions sessions{kSecret};
  http::Templates templates{std::string(TARVO_SOURCE_DIR) + "/templates"};
  web::Panel panel;
  std::string cookie;

  explicit Route(db::Database& database)
      : panel(database, sessions, templates, std::string(TARVO_SOURCE_DIR) + "/static") {
    sessions.install(app);
    router.add(
        {"GET"}, "/api/v1/users/list", "api_get_users_list",
        [this](http::Request& r) { return web::api_get_users_list(r, panel, kSecret); },
        web::login_required(database));
    http::Request seed;
    http::session(seed).set("logged_in", true);
    http::session(seed).set("user_role", "main_admin");
    http::Response seeded;
    sessions.save(seed, seeded);
    std::string set_cookie = seeded.headers.value("Set-Cookie");
    cookie = set_cookie.substr(0, set_cookie.find(';'));
  }
};

void run(benchmark::State& state, db::Database* database, const std::string& query) {
  if (!database) {
    state.SkipWithError("TARVO_BENCH_PG is not set");
    for (auto _ : state) {
    }
    return;
  }
  users::clear_user_live_statuses();
  for (int i = 0; i < kOnline; ++i) {
    users::set_user_live_status(name_of(i * (kUsers / kOnline)), {1 + i % 3, 0});
  }
  Route route(*database);
  size_t bytes = 0;
  for (auto _ : state) {
    http::Request request;
    request.set_target("/api/v1/users/list?" + query);
    request.headers.add("Cookie", route.cookie);
    http::Response response = route.app.handle(request);
    if (response.status != 200) {
      state.SkipWithError(("status " + std::to_string(response.status)).c_str());
      break;
    }
    bytes = response.body.size();
    benchmark::DoNotOptimize(response.body);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  users::clear_user_live_statuses();
}

const std::pair<const char*, const char*> kPages[] = {
    {"Default", ""},
    {"Search", "search=user14"},
    {"Online", "status=online"},
    {"DataLimited", "status=data_limited"},
    {"Disabled", "status=disabled"},
    {"Active", "status=active"},
    {"NearDataLimit", "status=near_data_limit"},
    {"NearExpiry", "status=near_expiry"},
    {"Protocols", "protocol=openvpn,l2tp,wireguard"},
    {"UsernameAsc", "sort_by=username&sort_direction=asc"},
    {"UsernameDesc", "sort_by=username"},
    {"ExpiryAsc", "sort_by=expiryDate&sort_direction=asc"},
    {"ExpiryDesc", "sort_by=expiryDate"},
    {"TrafficAsc", "sort_by=traffic&sort_direction=asc"},
    {"TrafficDesc", "sort_by=traffic"},
    {"StatusAsc", "sort_by=status&sort_direction=asc"},
    {"StatusDesc", "sort_by=status"},
    {"SubAdminStatusDesc", "view_as_admin=3&sort_by=status"},
    {"FilteredTrafficPage3", "search=user1&status=active&protocol=openvpn&sort_by=traffic&page=3"},
    {"TrafficDescPage50", "sort_by=traffic&page=50"},
};

const bool registered = [] {
  for (const auto& [name, query] : kPages) {
    std::string q = query;
    benchmark::RegisterBenchmark((std::string("BM_Sqlite") + name).c_str(),
                                 [q](benchmark::State& s) { run(s, &sqlite(), q); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_Postgres") + name).c_str(),
                                 [q](benchmark::State& s) { run(s, postgres(), q); })
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
