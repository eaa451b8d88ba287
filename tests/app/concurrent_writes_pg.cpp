// Writers of different kinds at once on SQLite, through the web application on loopback and
// beside it in the process: the user creation, the user edit, the on/off switch, the sub-admin
// edit, the ticket reply and a settings save (a new API key) over HTTP, a node added and a
// user's traffic counted the way their units of work read and then write. None of them is refused
// for a locked database, and every write that was answered as done is stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <thread>

#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "db/model.hpp"
#include "support/ticket_fixture.hpp"
#include "users/openvpn_script_pki.hpp"
#include "users/status.hpp"

namespace tarvo::app {
namespace concurrent_writes_pg {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Every kind writes at least this often while every other kind is still writing; a kind that
// reaches it first keeps writing until the slowest has. The time limit only ends a run that hangs.
constexpr int kRounds = 20;
constexpr auto kLimit = std::chrono::seconds(120);

class ConcurrentWritesTest : public testing::TicketRouteTest {
 protected:
  void before_start() override {
    root().write("/root/settings.json",
                 R"({"api_keys": [{"key": "main-key", "is_active": true}]})");
  }
  // One request on a client of the calling thread; the status and the JSON body.
  std::pair<int, json> request(const std::string& method, const std::string& path,
                               const std::string& body, const pyjson::Json& session = nullptr) {
    thread_local httpclient::Client client;
    httpclient::Request r;
    r.method = method;
    r.url = base() + path;
    r.body = body;
    r.headers.add("Content-Type", "application/json");
    if (session.is_null()) {
      r.headers.add("X-API-KEY", "main-key");
    } else {
      r.headers.add("Cookie", cookie(session));
      r.headers.add("X-CSRFToken", kToken);
    }
    r.read_timeout = std::chrono::seconds(120);
    httpclient::Response answer = client.send(r);
    auto parsed = answer.json();
    return {answer.status, parsed ? json(*parsed) : json(answer.body)};
  }
};

TEST_P(ConcurrentWritesTest, WritersOfEveryKindAtOnceAreNeitherRefusedNorLost) {
  if (engine() != db::Engine::sqlite) GTEST_SKIP() << "the write lock is SQLite's";
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  user("edited");
  user("switched");
  user("counted");
  const int64_t seller = sub_admin("seller");
  ticket("TKT-00000001", "edited", std::nullopt);

  struct Writer {
    const char* kind;
    std::function<bool(int)> write;  // true: answered as done
    std::atomic<int> done = 0;
    std::string failure{};
  };
  std::deque<Writer> writers;
  writers.emplace_back("user create", [&](int i) {
    auto [status, body] =
        request("POST", "/api/v1/users", json{{"username", "new" + std::to_string(i)}}.dump());
    return status / 100 == 2 && body.value("success", false);
  });
  writers.emplace_back("settings save", [&](int i) {
    auto [status, body] = request("POST", "/api/v1/apikeys",
                                  json{{"description", "k" + std::to_string(i)}}.dump(), admin());
    return status == 200 && body.value("success", false);
  });
  writers.emplace_back("user edit", [&](int i) {
    auto [status, body] =
        request("PUT", "/api/v1/users/edited", json{{"max_clients", i + 1}}.dump());
    return status == 200 && body.value("success", false);
  });
  writers.emplace_back("toggle", [&](int) {
    auto [status, body] = request("POST", "/api/v1/users/switched/toggle", "{}");
    return status == 200 && body.value("success", false);
  });
  writers.emplace_back("sub-admin edit", [&](int i) {
    auto [status, body] = request("PUT", "/api/v1/sub_admins/" + std::to_string(seller),
                                  json{{"notes", "n" + std::to_string(i)}}.dump());
    return status == 200 && body.value("success", false);
  });
  writers.emplace_back("ticket reply", [&](int i) {
    auto [status, body] = request("POST", "/api/v1/tickets/TKT-00000001/reply",
                                  json{{"message", "r" + std::to_string(i)}}.dump(), admin());
    return status == 200 && body.value("success", false);
  });
  writers.emplace_back("node create", [&](int i) {
    db::UnitOfWork uow(database());
    const std::string name = "node" + std::to_string(i);
    if (core::nodes().first(uow, "WHERE name = :n", {{"n", name}})) return false;
    core::Node node;
    node.name = name;
    node.ip_address = "127.9.0." + std::to_string(i % 250 + 1);
    core::nodes().insert(uow, node);
    uow.commit();
    return true;
  });
  writers.emplace_back("traffic tick", [&](int) {
    db::UnitOfWork uow(database());
    core::User loaded = core::users().first(uow, "WHERE username = :u", {{"u", "counted"}}).value();
    core::User changed = loaded;
    changed.download_bytes = changed.download_bytes.value_or(0) + 1;
    core::users().update_changed(uow, changed, loaded);
    uow.commit();
    return true;
  });

  const Clock::time_point began = Clock::now(), end = began + kLimit;
  std::atomic<bool> failed = false;
  const auto every_kind_done = [&] {
    for (const Writer& w : writers) {
      if (w.done < kRounds) return false;
    }
    return true;
  };
  {
    std::vector<std::jthread> threads;
    for (Writer& w : writers) {
      threads.emplace_back([&] {
        for (int i = 0; Clock::now() < end && !failed && !every_kind_done(); ++i) {
          try {
            if (!w.write(i))
              w.failure = "answered as not done at round " + std::to_string(i);
            else
              ++w.done;
          } catch (const std::exception& e) {
            w.failure = e.what();
          }
          if (!w.failure.empty()) failed = true;
        }
      });
    }
  }
  std::cout << "concurrent writes in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
            << " ms:";
  for (const Writer& w : writers) std::cout << " " << w.kind << " " << w.done;
  std::cout << "\n";
  for (const Writer& w : writers) {
    EXPECT_EQ(w.failure, "") << w.kind;
    EXPECT_GE(w.done.load(), kRounds) << w.kind;
  }
  const auto count = [&](const char* kind) {
    for (const Writer& w : writers) {
      if (std::string(w.kind) == kind) return w.done.load();
    }
    return -1;
  };
  EXPECT_EQ(reload("edited").max_clients, count("user edit"));
  {
    db::UnitOfWork uow(database());
    EXPECT_EQ(users::is_user_active(uow, "switched"), count("toggle") % 2 == 0);
  }
  EXPECT_EQ(reload("counted").download_bytes.value_or(0), count("traffic tick"));
  EXPECT_EQ(static_cast<int>(replies("TKT-00000001").size()), count("ticket reply"));
  EXPECT_EQ(static_cast<int>(core::load_settings()["api_keys"].size()), 1 + count("settings save"));
  db::UnitOfWork uow(database());
  EXPECT_EQ(core::users().count(uow, "WHERE username LIKE 'new%'"), count("user create"));
  EXPECT_EQ(static_cast<int>(core::nodes().select(uow, "").size()), count("node create"));
  EXPECT_EQ(core::sub_admins().get(uow, seller)->notes,
            "n" + std::to_string(count("sub-admin edit") - 1));
}

TARVO_ON_BOTH_ENGINES(ConcurrentWritesTest);

}  // namespace
}  // namespace concurrent_writes_pg
}  // namespace tarvo::app
