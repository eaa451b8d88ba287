// The task phase of the traffic tick on both engines: a bounded pool of runners, each task on
// a thread of its own with a unit of work of its own and a real deadline that its blocking
// calls honour, and the wait for what lingers.
#include "users/traffic/tick_tasks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/deadline.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/db_engines.hpp"
#include "support/standins.hpp"

namespace tarvo::traffic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limits small enough for the tests that wait for a deadline...
constexpr TickTaskLimits kSmall{
    .pool_size = 4, .task = 300ms, .pool_wait = 500ms, .kill_wait = 200ms};
// ...and roomy ones where a busy database must not make a task late.
constexpr TickTaskLimits kRoomy{.pool_size = 4, .task = 5s, .pool_wait = 5s, .kill_wait = 200ms};

// A TCP listener on loopback that takes connections into its queue and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";
  }
  ~SilentPeer() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

class TickTasksTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::user_tables());
    log::setup_panel_log(root().path("/panel.log"));
  }
  void TearDown() override {
    // Every task the runner gave up on must be gone before the database goes.
    EXPECT_TRUE(task_threads_ended()) << "a task thread outlived its test";
    log::reset_for_tests();
    EngineTest::TearDown();
  }

  // Waits (at most 5 s) until every task made by task() has been destroyed, that is until the
  // threads that ran them have ended.
  bool task_threads_ended() {
    std::weak_ptr<int> watch = alive_;
    alive_.reset();
    for (auto until = Clock::now() + 5s; !watch.expired() && Clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    return watch.expired();
  }

  // A task whose threads the fixture can see end.
  AsyncTask task(std::string name, std::function<void(db::Database&)> body) {
    AsyncTask t;
    t.name = std::move(name);
    t.func = [body = std::move(body), alive = alive_](db::Database& db, httpclient::Client&) {
      body(db);
    };
    return t;
  }
  // Stores a user row through a unit of work of its own.
  static void store_user(db::Database& db, const std::string& name) {
    db::UnitOfWork uow(db);
    uow.begin_write();
    core::User row;
    row.username = name;
    core::users().insert(uow, row);
    uow.commit();
  }
  std::size_t stored_users() {
    db::UnitOfWork uow(database());
    return static_cast<std::size_t>(core::users().count(uow));
  }
  // What the panel log got since `before` (its length then).
  std::string logged_since(std::size_t before) { return root().read("/panel.log").substr(before); }
  std::size_t log_size() { return root().read("/panel.log").size(); }

  // Runs the queue and returns how long it took.
  Clock::duration run(std::vector<AsyncTask> tasks, const TickTaskLimits& limits = kSmall) {
    auto start = Clock::now();
    run_tick_tasks(database(), node_session_, std::move(tasks), limits);
    return Clock::now() - start;
  }

  httpclient::Client node_session_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

TEST_P(TickTasksTest, AnEmptyQueueDoesNothing) {
  const std::size_t before = log_size();
  EXPECT_LT(run({}), 50ms);
  EXPECT_EQ(logged_since(before), "");
}

TEST_P(TickTasksTest, NeverMoreThanThePoolAtOnceAndEveryTaskRuns) {
  std::atomic<int> running{0}, most{0};
  std::vector<AsyncTask> tasks;
  for (int i = 0; i < 25; ++i) {
    tasks.push_back(task("disable_user_completely", [&, i](db::Database& db) {
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      store_user(db, "u" + std::to_string(i));
      std::this_thread::sleep_for(20ms);
      --running;
    }));
  }
  const std::size_t before = log_size();
  run(std::move(tasks), kRoomy);
  EXPECT_LE(most, 4);
  EXPECT_GE(most, 2);
  EXPECT_EQ(stored_users(), 25u);
  EXPECT_EQ(logged_since(before), "");
}

TEST_P(TickTasksTest, ATaskOverItsDeadlineIsStoppedInItsCallsAndNamed) {
  SilentPeer peer;
  auto slept = std::make_shared<proc::Result>();
  auto fetched = std::make_shared<httpclient::Response>();
  auto proc_took = std::make_shared<Clock::duration>();
  auto http_took = std::make_shared<Clock::duration>();
  // Each slow task works on a little after its call ended, so its runner surely sees it late.
  std::vector<AsyncTask> tasks;
  tasks.push_back(task("disable_user_completely", [=](db::Database&) {
    auto start = Clock::now();
    *slept = proc::run({"sleep", "30"});
    *proc_took = Clock::now() - start;
    std::this_thread::sleep_for(50ms);
  }));
  tasks.push_back(task("", [=, url = peer.url()](db::Database&) {
    httpclient::Client client;
    httpclient::Request request;
    request.url = url;
    request.read_timeout = 30s;
    auto start = Clock::now();
    *fetched = client.send(request);
    *http_took = Clock::now() - start;
    std::this_thread::sleep_for(50ms);
  }));
  tasks.push_back(task("kill_specific_session", [](db::Database& db) { store_user(db, "q"); }));
  const std::size_t before = log_size();
  auto took = run(std::move(tasks), {.pool_size = 4, .task = 300ms, .pool_wait = 1000ms});

  EXPECT_LT(took, 1000ms);
  EXPECT_TRUE(slept->timed_out);
  EXPECT_LT(*proc_took, 800ms);
  EXPECT_GE(*proc_took, 250ms);
  EXPECT_EQ(fetched->error, httpclient::ErrorKind::timed_out) << fetched->error_text;
  EXPECT_LT(*http_took, 800ms);
  EXPECT_EQ(stored_users(), 1u);
  const std::string written = logged_since(before);
  EXPECT_NE(written.find("Task Timeout (0.3s) hit for function: disable_user_completely."),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("Task Timeout (0.3s) hit for function: unknown."), std::string::npos);
  EXPECT_EQ(written.find("kill_specific_session"), std::string::npos);
  EXPECT_EQ(written.find("Force-killing"), std::string::npos);
  EXPECT_EQ(written.find("Async task failed"), std::string::npos);
}

TEST_P(TickTasksTest, AFailingTaskIsLoggedAndTheOthersRun) {
  std::vector<AsyncTask> tasks;
  tasks.push_back(task("disable_user_completely",
                       [](db::Database&) { throw std::runtime_error("agent gone"); }));
  tasks.push_back(task("", [](db::Database&) { throw std::runtime_error("no name"); }));
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(task("kill_specific_session",
                         [i](db::Database& db) { store_user(db, "k" + std::to_string(i)); }));
  }
  const std::size_t before = log_size();
  run(std::move(tasks), kRoomy);
  EXPECT_EQ(stored_users(), 3u);
  const std::string written = logged_since(before);
  EXPECT_NE(written.find("Async task failed in disable_user_completely: agent gone"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("Async task failed in unknown: no name"), std::string::npos);
  EXPECT_EQ(written.find("Task Timeout"), std::string::npos);
  EXPECT_EQ(written.find("safe_runner error"), std::string::npos);
}

TEST_P(TickTasksTest, TheWg1RemovalsOfTheTasksAreStoredOnceWhateverFailsBetween) {
  tarvo::testing::Standins standins{{"wg", "systemctl"}};
  root().write(wireguard::WG1_BASE, "[Interface]\nPrivateKey = x\n");
  for (const char* name : {"amy", "bob", "cat"}) {
    ASSERT_TRUE(wireguard::manage_wg1_user_local_single(
        database(), name, std::string("K") + name + "=", "10.201.0.9", "add"));
  }
  auto removal = [this](const char* name) {
    return task("disable_user_completely", [name](db::Database& db) {
      wireguard::manage_wg1_user_local_single(db, name, std::string("K") + name + "=", "",
                                              "delete");
    });
  };
  std::vector<AsyncTask> tasks;
  tasks.push_back(removal("amy"));
  tasks.push_back(task("disable_user_completely",
                       [](db::Database&) { throw std::runtime_error("agent gone"); }));
  tasks.push_back(removal("cat"));
  const std::uint64_t saves = wireguard::wg1_store_generation();
  const std::size_t before = log_size();
  run(std::move(tasks), kRoomy);

  EXPECT_EQ(wireguard::wg1_store_generation(), saves + 1);
  EXPECT_EQ(
      pyjson::loads(root().read(wireguard::WG1_PEERS_DB)),
      pyjson::Json::parse(R"({"bob": {"public_key": "Kbob=", "allowed_ip": "10.201.0.9/32"}})"));
  EXPECT_EQ(root().read(wireguard::WG1_CONF),
            "[Interface]\nPrivateKey = x\n\n[Peer]\nPublicKey = Kbob=\nAllowedIPs = "
            "10.201.0.9/32\n\n");
  const std::vector<std::string> lines = standins.lines();
  for (const char* removed : {"wg set wg1 peer Kamy= remove", "wg set wg1 peer Kcat= remove"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), removed), lines.end()) << removed;
  const std::string written = logged_since(before);
  EXPECT_NE(written.find("Async task failed in disable_user_completely: agent gone"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find("manage_wg1_user_local_single failed"), std::string::npos) << written;
}

TEST_P(TickTasksTest, WorkersStillRunningAfterThePoolWaitAreForceKilled) {
  // A task that does not look at its deadline until the test lets it go on.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    bool stopped_when_let_go = false;
  };
  auto gate = std::make_shared<Gate>();
  std::vector<AsyncTask> tasks;
  tasks.push_back(task("disable_user_completely", [gate](db::Database&) {
    std::unique_lock lock(gate->mutex);
    gate->opened.wait_for(lock, 10s, [&] { return gate->open; });
    gate->stopped_when_let_go = deadline::expired();
  }));
  tasks.push_back(task("kill_specific_session", [](db::Database& db) { store_user(db, "k"); }));
  const std::size_t before = log_size();
  auto took = run(std::move(tasks));
  // The pool wait (500 ms from the last start) and the kill wait (200 ms) both ran out.
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 2000ms);
  const std::string written = logged_since(before);
  EXPECT_NE(written.find("Task Timeout (0.3s) hit for function: disable_user_completely."),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("Update Loop: Force-killing 1 lingering tasks safely..."),
            std::string::npos);
  EXPECT_EQ(stored_users(), 1u);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  ASSERT_TRUE(task_threads_ended());
  // What it calls from now on ends at once.
  EXPECT_TRUE(gate->stopped_when_let_go);
}

TARVO_ON_BOTH_ENGINES(TickTasksTest);

}  // namespace
}  // namespace tarvo::traffic
