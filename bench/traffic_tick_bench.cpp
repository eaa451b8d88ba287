// The traffic tick at scale: 20 000 users, 10 000 of them with one live session each, every
// counter grown since the tick before.
//
//   2 000 sessions on the main server: 1 000 OpenVPN clients from a console fake on
//         127.0.0.7:7505 and 1 000 wg1 peers from a scripted `wg show wg1 dump`;
//   8 000 sessions on 5 online nodes, fake agents on 127.0.0.2 to 127.0.0.6 port 7506
//         (1 600 each, OpenVPN and WireGuard in turn), which also answer the command batches
//         of the disable path with a success per command.
//
// The fakes run in a child process, so the figures are the panel's own. Stand-in scripts first
// on PATH play `wg`, `occtl`, `ip`, `systemctl`, `kill`, ...; nothing changes the host and
// nothing leaves loopback. Everything lives in a temporary folder (TARVO_ROOT) removed at the
// end. The clock is the manual one, moved 12 s per tick.
//
// Each engine run reports: the first-sighting tick (every baseline new), the steady tick
// (median of TICK_BENCH_STEADY ticks, default 7, after two warm-up ticks) and a tick that
// queues 500 disables (500 connected users over their data limit), the tick's own part and the
// task phase apart. Figures: process CPU (every thread, user + system, from getrusage),
// wall time, the CPU of child processes (the stand-ins), and the tick's own breakdown per phase
// (wall and CPU).
//
// Build and run (Release):
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BENCH=ON
//   ninja -C build/rel traffic_tick_bench && build/rel/bench/traffic_tick_bench
// Ten times the size: TICK_BENCH_SCALE=10. TICK_BENCH_STEADY_ONLY=1 ends each engine's run after
// the steady ticks (for a profile of those alone).
// PostgreSQL too: TARVO_BENCH_PG="host=127.0.0.1 port=55450 user=postgres dbname=postgres"
// (a database of its own is created there and dropped afterwards); TICK_BENCH_PG_ONLY=1 then
// leaves the SQLite run out; TICK_BENCH_FILLFACTOR=N gives "user" that fill factor in place of
// its declared one. The PostgreSQL run ends with the updates of "user" that stayed in their page
// (heap-only) and the table's size on disk.
// Each engine's run ends with a digest of what the ticks left: the users' rows, the sub-admins'
// totals, the audit records and both state files, for comparing two builds. TICK_BENCH_KEEP=DIR
// keeps each engine's state files and a dump of those rows under DIR/<engine>/.
// The goals: a steady tick in at most 150 ms CPU on SQLite, and the tick with 500 disables in at
// most 1 s wall with its own part (the tick without the task phase) in 250 ms CPU; at ten times
// the size a steady tick in at most 1.5 s CPU and 3 s wall on either engine.
#include <libpq-fe.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/free_memory.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/session_ends.hpp"
#include "core/traffic_state.hpp"
#include "db/database.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "fake_agent.hpp"
#include "nodes/failure_cache.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sessions.hpp"
#include "users/status_cache.hpp"
#include "users/traffic/connection_limit.hpp"
#include "users/traffic/counted_ends.hpp"
#include "users/traffic/session_activity_cache.hpp"
#include "users/traffic/tick.hpp"
#include "wg1_store.hpp"

namespace {

namespace fs = std::filesystem;

// The results; standard output itself takes the panel's console lines, which go to a file.
FILE* out = stdout;
namespace traffic = tarvo::traffic;
using tarvo::pyjson::Json;

constexpr int kNodes = 5;
// The size of a run; TICK_BENCH_SCALE=10 makes every count ten times as large (200 000 users,
// 100 000 sessions). At scale 1: user0 .. user999 are wg1 peers of the main server, user1000 ..
// user1999 its OpenVPN clients, user2000 .. user9999 sessions on the nodes, 1 600 per node.
struct Scale {
  int users = 20'000;
  int wg_clients = 1'000;
  int ovpn_clients = 1'000;
  int per_node = 1'600;
  int sessions() const { return wg_clients + ovpn_clients + kNodes * per_node; }
};
Scale scale;
constexpr int kSubAdmins = 20;  // every other user belongs to one
constexpr int kOverLimit = 500;
constexpr const char* kConsoleHost = "127.0.0.7";
constexpr const char* kFeed = "/bench-feed";  // what the fakes and stand-ins serve, under the root

std::string node_address(int k) {
  return "127.0.0." + std::to_string(2 + k);
}
std::string user_name(int i) {
  return "user" + std::to_string(i);
}
// The counters of session s at tick t: each grows every tick.
int64_t rx_of(int s, int t) {
  return 1'000'000 + static_cast<int64_t>(t) * (4'096 + s);
}
int64_t tx_of(int s, int t) {
  return 2'000'000 + static_cast<int64_t>(t) * (1'024 + s);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_script(const std::string& bin, const std::string& name, const std::string& body) {
  std::string path = bin + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// ---- The fakes, in a child process ----

// The results of a command batch: one success per command.
std::string command_results(const std::string& body) {
  Json results = Json::array();
  try {
    for (const Json& command : tarvo::pyjson::loads(body).at("commands")) {
      results.push_back({{"success", true}, {"command", command.value("command", "")}});
    }
  } catch (const std::exception&) {
  }
  return tarvo::pyjson::dumps(Json{{"results", results}});
}

[[noreturn]] void serve_fakes(const std::string& feed, int ready_fd, int quit_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::unique_ptr<bench::FakeAgent>> agents;
  for (int k = 0; k < kNodes; ++k) {
    std::string sessions = feed + "/agent" + std::to_string(k) + ".json";
    agents.push_back(std::make_unique<bench::FakeAgent>(
        node_address(k), [sessions](const bench::AgentRequest& request) {
          if (request.method == "GET" && request.path == "/") return read_file(sessions);
          return command_results(request.body);
        }));
  }
  tarvo::testing::FakeConsole console(
      kConsoleHost, 7505, [feed](tarvo::testing::FakeConsole::Peer& peer) {
        peer.send(tarvo::testing::kConsoleGreeting);
        std::string command = peer.read_line();
        if (command.rfind("status", 0) == 0) return peer.send(read_file(feed + "/console.txt"));
        peer.send("SUCCESS: common name 'x' found, 1 client(s) killed\r\n");
      });
  if (::write(ready_fd, "1", 1) != 1) ::_exit(1);
  char c;
  while (::read(quit_fd, &c, 1) > 0) {
  }
  ::_exit(0);
}

// The child serving the fakes; it ends when the pipe closes (or this process dies).
class Fakes {
 public:
  explicit Fakes(const std::string& feed) {
    int ready[2], quit[2];
    if (::pipe(ready) != 0 || ::pipe(quit) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(quit[1]);
      serve_fakes(feed, ready[1], quit[0]);
    }
    ::close(ready[1]);
    ::close(quit[0]);
    quit_fd_ = quit[1];
    char c;
    bool up = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!up) throw std::runtime_error("the fakes did not start (addresses in use?)");
  }
  ~Fakes() {
    ::close(quit_fd_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int quit_fd_ = -1;
};

// ---- What the sources report at tick t ----

std::string wg_key(const std::string& tail) {
  const std::string key44 = "N0deWgPeerKeyBenchAAAAAAAAAAAAAAAAAAAAAAAAA=";
  return key44.substr(0, key44.size() - 1 - tail.size()) + tail + "=";
}

void write_feed(const Json& wg1_store, int t) {
  const double now = tarvo::timeutil::now();
  // Every session began an hour before the first tick, as its daemon gives it from then on.
  static const int64_t started = static_cast<int64_t>(now) - 3'600;
  const std::string since = std::to_string(started);
  std::vector<std::string> clients;
  for (int c = 0; c < scale.ovpn_clients; ++c) {
    int s = scale.wg_clients + c;
    clients.push_back(tarvo::testing::client_line(
        user_name(s), "203.0.113." + std::to_string(c % 250 + 1) + ":" + std::to_string(40'000 + c),
        "10.8." + std::to_string(c / 250) + "." + std::to_string(c % 250 + 2),
        std::to_string(rx_of(s, t)), std::to_string(tx_of(s, t)), since, c + 1));
  }
  tarvo::files::replace(std::string(kFeed) + "/console.txt", tarvo::testing::status_reply(clients));

  std::string dump = "PRIV=\tPUB=\t51821\toff\n";
  for (int s = 0; s < scale.wg_clients; ++s) {
    const Json& peer = wg1_store.at(user_name(s));
    dump += peer.at("public_key").get<std::string>() + "\t(none)\t198.51.100." +
            std::to_string(s % 250 + 1) + ":51820\t" + peer.at("allowed_ip").get<std::string>() +
            "\t" + std::to_string(static_cast<int64_t>(now) - 5) + "\t" +
            std::to_string(rx_of(s, t)) + "\t" + std::to_string(tx_of(s, t)) + "\toff\n";
  }
  tarvo::files::replace(std::string(kFeed) + "/wg1.dump", dump);

  for (int k = 0; k < kNodes; ++k) {
    Json sessions = Json::array();
    for (int j = 0; j < scale.per_node; ++j) {
      int s = scale.wg_clients + scale.ovpn_clients + k * scale.per_node + j;
      Json record = {{"username", user_name(s)},
                     {"bytes_received", rx_of(s, t)},
                     {"bytes_sent", tx_of(s, t)},
                     {"connected_at", started}};
      std::string v_ip = std::to_string(j / 250) + "." + std::to_string(j % 250 + 2);
      if (j % 2 == 0) {
        record.update({{"protocol", "OVPN_Local_7505"},
                       {"session_id", j + 1},
                       {"v_ip", "10.8." + v_ip},
                       {"ip", "198.51.100." + std::to_string(j % 250 + 1)},
                       {"mgmt_port", 7505}});
      } else {
        std::string key = wg_key(std::to_string(s));
        record.update({{"protocol", "WG1_Local"},
                       {"session_id", key},
                       {"public_key", key},
                       {"peer_key", key},
                       {"v_ip", "10.201." + v_ip},
                       {"is_active", true}});
      }
      sessions.push_back(std::move(record));
    }
    tarvo::files::replace(std::string(kFeed) + "/agent" + std::to_string(k) + ".json",
                          tarvo::pyjson::dumps(Json{{"sessions", sessions}}));
  }
}

// ---- Measuring ----

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct TickFigures {
  double cpu_ms = 0, wall_ms = 0, child_cpu_ms = 0;
  traffic::TickTimings timings;
};

template <class F>
double median_of(const std::vector<TickFigures>& ticks, F figure) {
  std::vector<double> values;
  for (const TickFigures& tick : ticks) values.push_back(figure(tick));
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of every figure over `ticks` (one tick gives itself).
TickFigures medians(const std::vector<TickFigures>& ticks) {
  TickFigures m;
  m.cpu_ms = median_of(ticks, [](const TickFigures& f) { return f.cpu_ms; });
  m.wall_ms = median_of(ticks, [](const TickFigures& f) { return f.wall_ms; });
  m.child_cpu_ms = median_of(ticks, [](const TickFigures& f) { return f.child_cpu_ms; });
  for (auto kind : {&traffic::TickTimings::wall, &traffic::TickTimings::cpu}) {
    for (auto phase : {&traffic::TickPhaseTimes::main_collection,
                       &traffic::TickPhaseTimes::node_fetch, &traffic::TickPhaseTimes::merge,
                       &traffic::TickPhaseTimes::preparation, &traffic::TickPhaseTimes::user_loop,
                       &traffic::TickPhaseTimes::finish, &traffic::TickPhaseTimes::tasks}) {
      m.timings.*kind.*phase =
          median_of(ticks, [&](const TickFigures& f) { return f.timings.*kind.*phase; });
    }
  }
  m.timings.users = ticks.back().timings.users;
  m.timings.sessions = ticks.back().timings.sessions;
  m.timings.queued_tasks = ticks.back().timings.queued_tasks;
  return m;
}

// The phases in ms, and the rest of `total_ms`: the state loading before the first phase and
// the freeing of the tick's records after the last.
std::string phases(const traffic::TickPhaseTimes& p, double total_ms) {
  double sum =
      p.main_collection + p.node_fetch + p.merge + p.preparation + p.user_loop + p.finish + p.tasks;
  char line[256];
  std::snprintf(line, sizeof line,
                "main %.1f  nodes %.1f  merge %.1f  prep %.1f  loop %.1f  finish %.1f  tasks %.1f"
                "  rest %.1f",
                p.main_collection * 1e3, p.node_fetch * 1e3, p.merge * 1e3, p.preparation * 1e3,
                p.user_loop * 1e3, p.finish * 1e3, p.tasks * 1e3, total_ms - sum * 1e3);
  return line;
}

void report(const std::string& engine, const std::string& what, const TickFigures& f) {
  std::fprintf(out,
               "%s %s: cpu %.1f ms, wall %.1f ms, children cpu %.1f ms (%zu sessions, %zu users, "
               "%zu tasks)\n",
               engine.c_str(), what.c_str(), f.cpu_ms, f.wall_ms, f.child_cpu_ms,
               f.timings.sessions, f.timings.users, f.timings.queued_tasks);
  std::fprintf(out, "    wall ms: %s\n    cpu ms:  %s\n", phases(f.timings.wall, f.wall_ms).c_str(),
               phases(f.timings.cpu, f.cpu_ms).c_str());
  std::fflush(out);
}

// ---- One engine's run ----

void pg_admin(const std::string& server, const std::string& sql) {
  PGconn* c = PQconnectdb(server.c_str());
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string error = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(sql + ": " + error);
}

// The updates of "user" over the run and how many of them stayed in their page, and the table's
// size (the heap alone, and with its indexes and TOAST), once the run's connections are closed.
void pg_user_table_report(const std::string& server) {
  PGconn* c = PQconnectdb(server.c_str());
  const char* sql =
      "SELECT s.n_tup_upd, s.n_tup_hot_upd, pg_relation_size('\"user\"'), "
      "pg_total_relation_size('\"user\"'), array_to_string(c.reloptions, ',') "
      "FROM pg_stat_user_tables s JOIN pg_class c ON c.oid = s.relid WHERE s.relname = 'user'";
  for (int attempt = 0; attempt < 20; ++attempt) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      std::fprintf(out, "postgres: \"user\" statistics unavailable: %s\n", PQerrorMessage(c));
      PQclear(r);
      break;
    }
    const long long updates = std::atoll(PQgetvalue(r, 0, 0));
    const long long hot = std::atoll(PQgetvalue(r, 0, 1));
    if (updates == 0 && attempt + 1 < 20) {  // the closed sessions' counts still on their way
      PQclear(r);
      PQclear(PQexec(c, "SELECT pg_stat_clear_snapshot()"));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    std::fprintf(out,
                 "postgres: \"user\" (%s): %lld updates, %lld heap-only (%.1f %%); heap %.1f MB, "
                 "with indexes %.1f MB\n",
                 *PQgetvalue(r, 0, 4) ? PQgetvalue(r, 0, 4) : "fillfactor default", updates, hot,
                 updates ? 100.0 * static_cast<double>(hot) / static_cast<double>(updates) : 0.0,
                 std::atof(PQgetvalue(r, 0, 2)) / 1e6, std::atof(PQgetvalue(r, 0, 3)) / 1e6);
    PQclear(r);
    break;
  }
  std::fflush(out);
  PQfinish(c);
}

class EngineRun {
 public:
  EngineRun(std::string engine, const tarvo::db::Options& options)
      : engine_(std::move(engine)), db_(options), wg1_store_(bench::wg1_store(scale.wg_clients)) {
    reset_memory();
    tarvo::log::setup_panel_log(tarvo::paths::real("/" + engine_ + "-panel.log"));
    tarvo::files::ensure_dir(tarvo::wireguard::WG1_DIR, 0700);
    tarvo::files::replace(tarvo::wireguard::WG1_BASE,
                          "[Interface]\nPrivateKey = x\nAddress = 10.201.201.1/16\n"
                          "ListenPort = 51821\n",
                          0600);
    tarvo::wireguard::wg1_save_peers(wg1_store_);
    tarvo::db::create_all(db_, tarvo::core::server_tables());
    tarvo::db::create_all(db_, tarvo::core::user_tables());
    tarvo::db::create_all(db_, tarvo::core::audit_tables());
    if (const char* factor = std::getenv("TICK_BENCH_FILLFACTOR"); factor && db_.is_postgres()) {
      tarvo::db::UnitOfWork uow(db_);
      tarvo::db::execute(
          uow, "ALTER TABLE \"user\" SET (fillfactor = " + std::to_string(std::atoi(factor)) + ")");
      uow.commit();
    }
    fill_database();
    if (db_.is_postgres()) {
      tarvo::db::UnitOfWork uow(db_);
      auto rows = tarvo::db::query(uow,
                                   "SELECT pg_relation_size('\"user\"') AS heap, "
                                   "pg_total_relation_size('\"user\"') AS total");
      std::fprintf(out, "postgres: \"user\" as filled: heap %.1f MB, with indexes %.1f MB\n",
                   static_cast<double>(rows.at(0).integer("heap").value_or(0)) / 1e6,
                   static_cast<double>(rows.at(0).integer("total").value_or(0)) / 1e6);
    }
  }
  ~EngineRun() {
    reset_memory();
    tarvo::log::reset_for_tests();
  }

  void run(int steady_ticks) {
    report(engine_, "first sighting", tick());
    tick();
    tick();
    std::vector<TickFigures> steady;
    for (int i = 0; i < steady_ticks; ++i) steady.push_back(tick());
    TickFigures m = medians(steady);
    report(engine_, "steady (median of " + std::to_string(steady_ticks) + ")", m);
    check_counters();
    if (scale.users > 20'000) {
      bool met = m.cpu_ms <= 1500 && m.wall_ms <= 3000;
      std::fprintf(out, "    goal (<= 1500 ms cpu, <= 3000 ms wall per steady tick): %s\n",
                   met ? "met" : "MISSED");
    } else if (engine_ == "sqlite") {
      std::fprintf(out, "    goal (<= 150 ms cpu per steady tick): %s\n",
                   m.cpu_ms <= 150 ? "met" : "MISSED");
    }

    if (std::getenv("TICK_BENCH_STEADY_ONLY")) return digest();
    put_over_limit();
    TickFigures d = tick();
    report(engine_, "500 disables queued", d);
    std::fprintf(out,
                 "    tick's own part: cpu %.1f ms, wall %.1f ms; task phase: cpu %.1f ms, wall "
                 "%.1f ms\n",
                 d.cpu_ms - d.timings.cpu.tasks * 1e3, d.wall_ms - d.timings.wall.tasks * 1e3,
                 d.timings.cpu.tasks * 1e3, d.timings.wall.tasks * 1e3);
    if (engine_ == "sqlite" && scale.users <= 20'000) {
      bool met = d.wall_ms <= 1000 && d.cpu_ms - d.timings.cpu.tasks * 1e3 <= 250;
      std::fprintf(out, "    goal (<= 1000 ms wall, the tick's own part <= 250 ms cpu): %s\n",
                   met ? "met" : "MISSED");
    }
    check_disables();
    digest();
  }

 private:
  static void reset_memory() {
    auto empty = [](Json& map) { map = Json::object(); };
    tarvo::core::with_traffic_state(empty);
    tarvo::core::with_node_traffic_state(empty);
    std::error_code ec;
    fs::remove(tarvo::paths::real(tarvo::core::TRAFFIC_STATE_FILE), ec);
    fs::remove(tarvo::paths::real(tarvo::core::NODE_TRAFFIC_STATE_FILE), ec);
    tarvo::nodes::clear_node_failure_cache();
    traffic::session_activity_cache().clear();
    tarvo::users::clear_user_live_statuses();
    traffic::clear_connection_strikes();
    tarvo::openvpn::reset_mgmt_console_state();
    tarvo::wireguard::reset_wg1_sessions();
    // The peers the run before took off leave their end records and the memory of what was
    // counted: both start empty, so that each engine counts the same sessions.
    fs::remove_all(tarvo::paths::real(tarvo::core::SESSION_ENDS_DIR), ec);
    traffic::clear_counted_ends();
  }

  void fill_database() {
    tarvo::db::UnitOfWork uow(db_);
    for (int k = 0; k < kNodes; ++k) {
      tarvo::core::Node node;
      node.name = "node" + std::to_string(k + 1);
      node.ip_address = node_address(k);
      node.status = "online";
      tarvo::core::nodes().insert(uow, node);
    }
    std::vector<int64_t> admin_ids;
    for (int a = 0; a < kSubAdmins; ++a) {
      tarvo::core::SubAdmin admin;
      admin.username = "reseller" + std::to_string(a);
      admin.password_hash = "x";
      tarvo::core::sub_admins().insert(uow, admin);
      admin_ids.push_back(admin.id);
    }
    std::vector<tarvo::core::User> users(scale.users);
    const auto expiry = tarvo::timeutil::add_days(tarvo::timeutil::now_local(), 30);
    for (int i = 0; i < scale.users; ++i) {
      tarvo::core::User& user = users[i];
      user.username = user_name(i);
      user.max_clients = 2;
      user.data_limit = 50;
      user.expiry_date = expiry;
      if (i % 2 == 0) user.sub_admin_id = admin_ids[(i / 2) % kSubAdmins];
      if (i < scale.wg_clients) {
        const Json& peer = wg1_store_.at(user.username);
        user.enable_wg1 = true;
        user.wg1_public_key = peer.at("public_key").get<std::string>();
        user.wg1_ip = peer.at("allowed_ip").get<std::string>();
      }
    }
    tarvo::core::users().insert_many(uow, users);
    uow.commit();
  }

  TickFigures tick() {
    write_feed(wg1_store_, ticks_);
    TickFigures f;
    traffic::TrafficTickOptions options;
    options.timings = &f.timings;
    double cpu0 = cpu_seconds(RUSAGE_SELF), children0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    traffic::update_traffic_and_status(db_, client_, options);
    auto t1 = std::chrono::steady_clock::now();
    f.cpu_ms = (cpu_seconds(RUSAGE_SELF) - cpu0) * 1e3;
    f.child_cpu_ms = (cpu_seconds(RUSAGE_CHILDREN) - children0) * 1e3;
    f.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    ++ticks_;
    tarvo::timeutil::advance(12);
    return f;
  }

  // Every session was counted in each tick after the first: checked on one user of each source.
  void check_counters() {
    tarvo::db::UnitOfWork uow(db_);
    for (int s : {7, scale.wg_clients + 7, scale.sessions() - 7}) {
      auto user = tarvo::core::users().first(uow, "WHERE username = :u", {{"u", user_name(s)}});
      int64_t got = user->download_bytes.value_or(0) + user->upload_bytes.value_or(0);
      int64_t want = rx_of(s, ticks_ - 1) - rx_of(s, 0) + tx_of(s, ticks_ - 1) - tx_of(s, 0);
      if (got != want) {
        std::fprintf(out, "    CHECK FAILED: %s counted %lld bytes, %lld expected\n",
                     user_name(s).c_str(), static_cast<long long>(got),
                     static_cast<long long>(want));
      }
    }
  }

  // Every 20th connected user goes over a 1 MB limit.
  void put_over_limit() {
    tarvo::db::UnitOfWork uow(db_);
    for (int m = 0; m < kOverLimit; ++m) {
      auto user =
          tarvo::core::users().first(uow, "WHERE username = :u", {{"u", user_name(20 * m + 3)}});
      user->data_limit = 1;
      user->data_limit_unit = "MB";
      user->download_bytes = 2 * 1'048'576;
      tarvo::core::users().update(uow, *user);
    }
    uow.commit();
  }

  void check_disables() {
    size_t disabled = 0;
    {
      tarvo::db::UnitOfWork uow(db_);
      disabled = tarvo::core::users()
                     .select(uow, "WHERE disable_reason = :r AND disabled_until IS NOT NULL",
                             {{"r", "DATA_LIMIT_EXCEEDED"}})
                     .size();
    }
    tarvo::log::reset_for_tests();  // flushes the log
    std::string log = read_file(tarvo::paths::real("/" + engine_ + "-panel.log"));
    size_t complete = 0;
    for (size_t at = log.find("fully disabled."); at != std::string::npos;
         at = log.find("fully disabled.", at + 1)) {
      ++complete;
    }
    if (disabled != kOverLimit || complete != kOverLimit) {
      std::fprintf(out,
                   "    CHECK FAILED: %zu users disabled in the database, %zu complete disables, "
                   "%d expected\n",
                   disabled, complete, kOverLimit);
    }
  }

  // The rows and files the ticks wrote, as one text each; their digests are printed, and with
  // TICK_BENCH_KEEP they are kept.
  void digest() {
    auto rows_text = [&](const std::string& sql) {
      tarvo::db::UnitOfWork uow(db_);
      std::string text;
      for (const tarvo::db::Row& row : tarvo::db::query(uow, sql)) {
        for (const auto& value : row.values) text += (value ? *value : "NULL") + "\t";
        text += "\n";
      }
      return text;
    };
    const std::string users = rows_text(
        "SELECT username, download_bytes, upload_bytes, CAST(disabled_until AS TEXT), "
        "disable_reason, CAST(last_connection_at AS TEXT), CAST(first_connection_at AS TEXT), "
        "CAST(expiry_date AS TEXT) FROM \"user\" ORDER BY id");
    const std::string admins = rows_text(
        "SELECT username, total_data_used_bytes, quota_exceeded FROM sub_admin ORDER BY id");
    const std::string audit = rows_text(
        "SELECT username, action_type, details, old_value, new_value FROM user_logs ORDER BY id");
    const std::string state = read_file(tarvo::paths::real(tarvo::core::TRAFFIC_STATE_FILE));
    const std::string nodes = read_file(tarvo::paths::real(tarvo::core::NODE_TRAFFIC_STATE_FILE));
    auto short_digest = [](const std::string& text) {
      return tarvo::crypto::sha256_hex(text).substr(0, 16);
    };
    std::fprintf(out, "    digest: users %s, sub-admins %s, audit %s, state %s, node totals %s\n",
                 short_digest(users).c_str(), short_digest(admins).c_str(),
                 short_digest(audit).c_str(), short_digest(state).c_str(),
                 short_digest(nodes).c_str());
    std::fflush(out);
    if (const char* keep = std::getenv("TICK_BENCH_KEEP")) {
      const std::string dir = std::string(keep) + "/" + engine_;
      fs::create_directories(dir);
      for (const auto& [name, text] :
           {std::pair<std::string, const std::string&>{"users.tsv", users},
            {"sub_admins.tsv", admins},
            {"audit.tsv", audit},
            {"traffic_state.json", state},
            {"node_traffic.json", nodes}})
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
  }

  std::string engine_;
  tarvo::db::Database db_;
  tarvo::httpclient::Client client_;
  Json wg1_store_;
  int ticks_ = 0;
};

}  // namespace

int main() {
  // The panel's allocator settings: the work costs here what it costs in the panel.
  tarvo::app::tune_allocator();
  const char* steady_env = std::getenv("TICK_BENCH_STEADY");
  const int steady = std::max(5, steady_env ? std::atoi(steady_env) : 7);
  const char* pg_server = std::getenv("TARVO_BENCH_PG");
  if (const char* factor = std::getenv("TICK_BENCH_SCALE"); factor && std::atoi(factor) > 1) {
    const int f = std::atoi(factor);
    scale = {scale.users * f, scale.wg_clients * f, scale.ovpn_clients * f, scale.per_node * f};
  }

  std::string dir = (fs::temp_directory_path() / "tarvo-tickbench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  int status = 0;
  try {
    tarvo::paths::set_root(dir);
    const std::string feed = tarvo::paths::real(kFeed), bin = dir + "/bin";
    fs::create_directories(feed);
    fs::create_directories(bin);
    fs::create_directories(tarvo::paths::real("/root/instance"));
    fs::create_directories(tarvo::paths::real("/tmp"));
    write_script(bin, "wg",
                 "if [ \"$1\" = show ] && [ \"$2\" = wg1 ] && [ \"$3\" = dump ]; then exec cat '" +
                     feed + "/wg1.dump'; fi\nexit 0\n");
    write_script(bin, "occtl", "if [ \"$1\" = -j ]; then echo '[]'; fi\nexit 0\n");
    for (const char* tool : {"ip", "systemctl", "kill", "nft", "iptables", "wg-quick", "ufw"}) {
      write_script(bin, tool, "exit 0\n");
    }
    out = ::fdopen(::dup(1), "w");
    std::freopen((dir + "/console.out").c_str(), "w", stdout);
    ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    tarvo::timeutil::use_manual_clock(1'734'775'200);
    tarvo::openvpn::set_local_console_host(kConsoleHost);

    Fakes fakes(feed);  // before any thread of this process
    if (!pg_server || !std::getenv("TICK_BENCH_PG_ONLY")) {
      tarvo::db::Options options;
      options.sqlite_path = tarvo::paths::real("/root/instance/users.db");
      EngineRun("sqlite", options).run(steady);
    }
    if (pg_server) {
      std::string name = "tarvo_tickbench_" + std::to_string(::getpid());
      pg_admin(pg_server, "DROP DATABASE IF EXISTS " + name);
      pg_admin(pg_server, "CREATE DATABASE " + name + " ENCODING 'UTF8' TEMPLATE template0");
      try {
        tarvo::db::Options options;
        options.engine = tarvo::db::Engine::postgres;
        options.pg = tarvo::db::pg_params_of(std::string(pg_server) + " dbname=" + name);
        options.pool_size = 16;
        EngineRun("postgres", options).run(steady);
        pg_user_table_report(std::string(pg_server) + " dbname=" + name);
      } catch (...) {
        pg_admin(pg_server, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        throw;
      }
      pg_admin(pg_server, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    } else {
      std::fprintf(out, "postgres: skipped (TARVO_BENCH_PG is not set)\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "traffic_tick_bench: %s\n", e.what());
    status = 1;
  }
  tarvo::paths::set_root("");
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(out);
  return status;
}
