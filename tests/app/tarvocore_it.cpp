// The real tarvocore program on a free loopback port: start-up lines, the sign-in road, the
// body limit, a taken port, per-name certificates and the stop on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "base/regex.hpp"
#include "db/database.hpp"
#include "http/tls_certs.hpp"
#include "support/eventually.hpp"
#include "support/panel_program.hpp"
#include "support/pg_database.hpp"
#include "support/raw_http.hpp"
#include "support/slow_flood.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::app {
namespace tarvocore_it {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using testing::connect_to;
using testing::free_port;
constexpr auto kStartLimit = testing::kProgramStartLimit;

using testing::RawReply;

RawReply raw_exchange(int port, const std::string& request, size_t enough = 1 << 20) {
  return testing::raw_exchange("127.0.0.1", port, request, std::chrono::seconds(10), enough);
}

std::string read_file(const std::string& path) {
  return testing::read_whole_file(path);
}

// TARVO_TEST_TARVOCORE runs another build of the program (a release build for figures).
std::string program_under_test() {
  const char* other = std::getenv("TARVO_TEST_TARVOCORE");
  return other && *other ? other : TARVOCORE_PROGRAM;
}

// One run of the program under test.
class Program : public testing::PanelProgram {
 public:
  Program(const testing::TempRoot& root, int port, std::string name,
          const std::map<std::string, std::string>& env, std::vector<std::string> args = {})
      : PanelProgram(root, port, std::move(name), env, std::move(args), program_under_test()) {}
};

class TarvocoreTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_GT(port_, 0);
  }

  // Every program of the test is stopped, and none of them met a sanitizer report.
  void TearDown() override {
    for (auto& p : programs_) {
      p->stop();
      expect_no_sanitizer_report(*p);
    }
  }

  static void expect_no_sanitizer_report(const Program& p) {
    EXPECT_THAT(p.err(), Not(HasSubstr("Sanitizer"))) << p.logs();
    EXPECT_THAT(p.err(), Not(HasSubstr("runtime error:"))) << p.logs();
  }

  // Starts the program on port_ and waits until it takes connections.
  Program& start(std::map<std::string, std::string> env = {}) {
    if (!env.contains("TARVO_INSTALL_FILE"))
      env["TARVO_INSTALL_FILE"] = testing::loopback_install_file(root_, TARVOCORE_PROGRAM);
    programs_.push_back(
        std::make_unique<Program>(root_, port_, "run" + std::to_string(programs_.size()), env));
    Program& p = *programs_.back();
    EXPECT_TRUE(p.started());
    EXPECT_TRUE(p.wait_serving(port_)) << p.logs();
    return p;
  }

  std::string url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // The session cookie a response sets ("" when it sets none).
  static std::string session_cookie(const httpclient::Response& response) {
    for (const std::string& set : response.headers.all("Set-Cookie")) {
      if (set.starts_with("session=")) return set.substr(0, set.find(';'));
    }
    return "";
  }

  static httpclient::Headers cookie_header(const std::string& cookie) {
    httpclient::Headers headers;
    headers.add("Cookie", cookie);
    return headers;
  }

  int port_ = -1;
  std::vector<std::unique_ptr<Program>> programs_;
  httpclient::Client client_;
};

TEST_F(TarvocoreTest, PlainHttpServesTheSignInRoad) {
  Program& p = start({{"ADMIN_USERNAME", "boss"}, {"ADMIN_PASSWORD", "s3cret pass"}});
  ASSERT_TRUE(p.running());
  std::string port = std::to_string(port_);
  EXPECT_THAT(p.out_lines(), HasSubstr("\n--- ⚠️ NO SSL FOUND. Starting HTTP Server on port " +
                                       port + " ---\n"))
      << p.logs();
  EXPECT_THAT(p.out(), Not(HasSubstr("SSL: Server Default")));

  auto home = client_.get(url("http", "/"));
  EXPECT_EQ(home.status, 302) << home.error_text;
  EXPECT_EQ(home.headers.get("Location"), "/login");

  auto page = client_.get(url("http", "/login"));
  ASSERT_EQ(page.status, 200) << page.error_text;
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate");
  std::string cookie = session_cookie(page);
  ASSERT_NE(cookie, "");
  auto token = regex::Regex(R"re(name="csrf-token" content="([0-9a-f]+)")re").search(page.body);
  ASSERT_TRUE(token) << page.body;
  EXPECT_THAT(page.body,
              HasSubstr("name=\"csrf_token\" value=\"" + std::string(token->group(1)) + "\""));

  httpclient::Request post;
  post.method = "POST";
  post.url = url("http", "/login");
  post.headers.add("Cookie", cookie);
  post.headers.add("Content-Type", "application/x-www-form-urlencoded");
  post.body = httpclient::form_encode({{"csrf_token", std::string(token->group(1))},
                                       {"username", "boss"},
                                       {"password", "s3cret pass"}});
  auto in = client_.send(post);
  EXPECT_EQ(in.status, 302) << in.body;
  EXPECT_EQ(in.headers.get("Location"), "/");
  std::string signed_in = session_cookie(in);
  ASSERT_NE(signed_in, "");
  EXPECT_NE(signed_in, cookie);

  auto panel = client_.get(url("http", "/"), cookie_header(signed_in));
  EXPECT_EQ(panel.status, 200);
  EXPECT_THAT(panel.body, HasSubstr("id=\"user-list\""));
  // The old, signed-out cookie still gets the login page.
  auto old = client_.get(url("http", "/"), cookie_header(cookie));
  EXPECT_EQ(old.status, 302);
}

TEST_F(TarvocoreTest, AnOversizedBodyIsRefusedBeforeItArrives) {
  Program& p = start();
  ASSERT_TRUE(p.running());
  RawReply reply = raw_exchange(port_,
                                "POST /login HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 524288001\r\n"
                                "\r\n",
                                12);
  EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 413")) << reply.bytes;
  EXPECT_TRUE(p.running()) << p.logs();
}

TEST_F(TarvocoreTest, LargeBodiesAreSpooledInTheRootAndASpoolFailureIsAnswered) {
  // The root as ./scripts/run lays it out: nothing but /root.
  std::filesystem::remove_all(root_.path("/tmp"));
  std::filesystem::remove_all(root_.path("/etc"));
  Program& p = start();
  ASSERT_TRUE(p.running()) << p.logs();
  EXPECT_EQ(root_.mode("/tmp"), 0700);

  httpclient::Request upload;
  upload.method = "POST";
  upload.url = url("http", "/login");
  upload.headers.add("Content-Type", "application/octet-stream");
  // A form of 15 MB goes to a temporary file and reaches the view (the CSRF refusal); one of
  // 100 MB is more than a form may carry and is answered 413, not reset.
  upload.body.assign(15 * 1000 * 1000, 'x');
  auto spooled = client_.send(upload);
  EXPECT_EQ(spooled.status, 302) << spooled.error_text;
  upload.body.assign(100 * 1000 * 1000, 'x');
  auto big = client_.send(upload);
  EXPECT_EQ(big.status, 413) << big.error_text;

  // No temporary file can be made any more: the body is answered 500 and the connection closed.
  std::filesystem::remove_all(root_.path("/tmp"));
  root_.write("/tmp", "not a folder");
  upload.body.assign(2 * 1000 * 1000, 'x');
  auto refused = client_.send(upload);
  EXPECT_EQ(refused.status, 500) << refused.error_text;
  EXPECT_EQ(refused.headers.get("Connection"), "close");
  EXPECT_THAT(root_.read("/root/panel.log"), HasSubstr("Request body of /login [POST] not kept"));
  EXPECT_EQ(client_.get(url("http", "/api/v1/status")).status, 200);
  EXPECT_TRUE(p.running()) << p.logs();
}

TEST_F(TarvocoreTest, ASecondProgramOnTheSamePortFailsLoudly) {
  Program& first = start();
  ASSERT_TRUE(first.running());
  Program second(root_, port_, "second", {});
  ASSERT_TRUE(second.started());
  std::optional<int> status = second.wait_exit();
  ASSERT_TRUE(status) << "the second program still runs\n" << second.logs();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "wait status " << *status;
  std::string port = std::to_string(port_);
  EXPECT_THAT(second.out_lines(),
              HasSubstr("\n==================================================\n"
                        "!!! ❌ A CRITICAL ERROR OCCURRED during server startup !!!\n"
                        "Error: Port " +
                        port +
                        " is already in use. Kill previous process.\n"
                        "==================================================\n"))
      << second.logs();

  expect_no_sanitizer_report(second);

  EXPECT_TRUE(first.running());
  auto status_reply = client_.get(url("http", "/api/v1/status"));
  EXPECT_EQ(status_reply.status, 200) << status_reply.error_text;
}

TEST_F(TarvocoreTest, EachNameGetsItsOwnCertificate) {
  http::tls::write_pair("/etc/ssl/tarvocore/live/alpha.test", "alpha.test");
  http::tls::write_pair("/etc/ssl/tarvocore/live/beta.test", "beta.test");
  if (HasFatalFailure()) return;
  Program& p = start();
  ASSERT_TRUE(p.running());
  std::string port = std::to_string(port_);
  EXPECT_THAT(p.out_lines(), HasSubstr("\n--- 🔒 SSL: Server Default is 'alpha.test' ---\n"
                                       "--- 🌐 Starting SNI-Enabled Secure Server on port " +
                                       port + " ---\n"))
      << p.logs();

  struct Case {
    std::string name, subject;
  };
  for (const Case& c : {Case{"beta.test", "beta.test"}, Case{"WWW.ALPHA.TEST.", "alpha.test"},
                        Case{"WWW.BETA.TEST.", "beta.test"}, Case{"shop.eu.beta.test", "beta.test"},
                        Case{"unknown.example", "alpha.test"}}) {
    auto shake =
        proc::run({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", c.name},
                  {.input = "", .timeout = 20});
    EXPECT_FALSE(shake.timed_out) << c.name;
    EXPECT_THAT(shake.out, HasSubstr("subject=CN = " + c.subject + "\n")) << c.name << shake.err;
  }

  httpclient::Request request;
  request.url = url("https", "/api/v1/status");
  request.verify_tls = false;
  auto secure = client_.send(request);
  EXPECT_EQ(secure.status, 200) << secure.error_text;
  EXPECT_THAT(secure.body, HasSubstr("Panel is online"));

  // Plain HTTP on the TLS port gets no answer, and the port keeps serving.
  RawReply plain = raw_exchange(port_, "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(plain.closed) << "no close within 10 s";
  EXPECT_THAT(plain.bytes, Not(HasSubstr("HTTP/")));
  ASSERT_TRUE(p.running()) << p.logs();
  EXPECT_EQ(client_.send(request).status, 200);
}

TEST_F(TarvocoreTest, AFreshRootStartsUpInOrder) {
  Program& p = start();
  ASSERT_TRUE(p.running());
  const char* in_order[] = {
      "\n✅ All persistent data will be stored in: /root/instance\n",
      "\n⚠️ App is running on SQLite\n",
      "\n--- Checking and ensuring critical file permissions ---\n",
      "\nMigration: Adding 'ovpn_filename_format' to settings.json\n",
      "\n✅ Traffic states loaded.\n",
      "\n✅ WG1 bootstrap scheduled (async).\n",
      "\n✅ Routing bootstrap scheduled (async).\n",
      "\n--- Starting 5 Job Queue Workers (OS Threads) ---\n",
      "\n--- ✅ Scheduler Started Successfully ---\n",
      "\n--- ⚠️ NO SSL FOUND. Starting HTTP Server on port ",
  };
  std::string out = p.out_lines();
  std::size_t at = 0;
  for (const char* line : in_order) {
    std::size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << out;
    if (found != std::string::npos) at = found;
  }
  for (const char* made : {"/root/instance/users.db", "/root/ovpnfiles", "/etc/ssl/tarvocore",
                           "/root/settings.json", "/root/.secret_key"}) {
    EXPECT_TRUE(root_.exists(made)) << made;
  }
}

TEST_F(TarvocoreTest, AnUnreadableRouterTrafficTotalIsLeftOutNamedAndThePanelServes) {
  Program& first = start();
  ASSERT_TRUE(first.running()) << first.logs();
  EXPECT_THAT(first.out(), Not(HasSubstr("Routing traffic totals preload failed")));
  first.stop();
  proc::Result edit =
      proc::run({"sqlite3", root_.path("/root/instance/users.db"),
                 "INSERT INTO routing_traffic_total (source_key, total_dl, total_ul, "
                 "updated_at) VALUES ('inbound:1', 5, 0, 'yesterday')"},
                {.timeout = 10});
  ASSERT_EQ(edit.exit_code, 0) << edit.err;
  Program& second = start();
  ASSERT_TRUE(second.running()) << second.logs();
  // The row is left out and named; the others are preloaded.
  EXPECT_THAT(second.out(), Not(HasSubstr("Routing traffic totals preload failed")));
  EXPECT_TRUE(tarvo::testing::eventually([&] {
    return root_.read("/root/panel.log")
               .find(
                   "of table routing_traffic_total cannot be read and is left out: its "
                   "updated_at holds yesterday, not a date-time") != std::string::npos;
  })) << root_.read("/root/panel.log");
  EXPECT_THAT(second.out_lines(), HasSubstr("\n--- ✅ Scheduler Started Successfully ---\n"));
  EXPECT_EQ(client_.get(url("http", "/api/v1/status")).status, 200) << second.logs();
}

TEST_F(TarvocoreTest, ADamagedSettingsFileIsKeptAndThePanelServesOnDefaults) {
  // Text that is not JSON, and JSON that is not an object.
  for (const std::string damaged :
       {"{\"panel_port\": 8090, \"api_keys\": [", "[1,2]", "null", "5", "\"x\""}) {
    SCOPED_TRACE(damaged);
    root_.write("/root/settings.json", damaged);
    Program& p = start();
    ASSERT_TRUE(p.running()) << p.logs();
    EXPECT_THAT(p.out(),
                HasSubstr("⚠️ ensure_backup_settings skipped, the settings were not saved: "
                          "Refusing to save settings over /root/settings.json"))
        << p.logs();
    EXPECT_THAT(p.out_lines(), HasSubstr("\n--- ✅ Scheduler Started Successfully ---\n"));
    EXPECT_EQ(client_.get(url("http", "/api/v1/status")).status, 200) << p.logs();
    EXPECT_EQ(client_.get(url("http", "/login")).status, 200) << p.logs();
    EXPECT_EQ(read_file(root_.path("/root/settings.json")), damaged);
    p.stop();
  }
}

// The settings file written by another process while the panel serves, in place or by a rename
// over it: the next request shows it, on whichever socket thread it lands.
TEST_F(TarvocoreTest, ASettingsFileWrittenUnderTheRunningPanelShowsOnTheNextRequest) {
  Program& p = start();
  ASSERT_TRUE(p.running()) << p.logs();
  const std::string file = root_.path("/root/settings.json");
  // The start writes the file beside serving: it is read once it is there whole.
  pyjson::Json settings;
  ASSERT_TRUE(testing::eventually(
      [&] {
        try {
          settings = pyjson::loads(read_file(file));
          return settings.is_object();
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(30)))
      << p.logs();
  auto title_shown = [&](const std::string& title) {
    // Fresh connections, so that the socket threads take turns.
    for (int i = 0; i < 12; ++i) {
      httpclient::Client client;
      auto page = client.get(url("http", "/login"));
      if (page.status != 200 || page.body.find(" · " + title + "</title>") == std::string::npos)
        return false;
    }
    return true;
  };
  EXPECT_TRUE(title_shown("TarvOPanel")) << p.logs();
  struct Case {
    const char* title;
    bool renamed;
  } cases[] = {{"Alpha", true}, {"Bravo", false}, {"Charl", false}, {"Delta", true}};
  for (const Case& c : cases) {
    settings["panel_title"] = c.title;
    if (c.renamed) {
      root_.write("/root/settings.new", pyjson::dumps(settings), 0600);
      std::filesystem::rename(root_.path("/root/settings.new"), file);
    } else {
      root_.write("/root/settings.json", pyjson::dumps(settings));
    }
    EXPECT_TRUE(title_shown(c.title)) << c.title;
  }
}

// The resident memory of a process in KiB, 0 when it cannot be read.
long rss_kib(int pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// Floods of anonymous long-polls, Engine.IO handshakes, failed sign-ins with huge names and
// oversized bodies, bounded in count and time, while a fresh client asks for the login page
// every 100 ms: it is answered within a second throughout.
TEST_F(TarvocoreTest, HostileFloodsLeaveThePanelAnswering) {
  Program& p = start();
  ASSERT_TRUE(p.running()) << p.logs();
  ASSERT_EQ(client_.get(url("http", "/login")).status, 200);
  long rss_before = rss_kib(p.pid());

  std::atomic<bool> flooding{true};
  std::atomic<long> slowest_ms{0};
  std::atomic<int> probes{0}, unanswered{0};
  std::thread prober([&] {
    while (flooding) {
      httpclient::Client fresh;
      auto began = std::chrono::steady_clock::now();
      auto reply = fresh.get(url("http", "/login"));
      long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - began)
                    .count();
      if (reply.status != 200) ++unanswered;
      ++probes;
      long seen = slowest_ms.load();
      while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
  std::vector<std::thread> floods;
  // Long-polls of anonymous sessions, held open until the end.
  std::vector<int> polls;
  std::mutex polls_mutex;
  floods.emplace_back([&] {
    httpclient::Client own;
    for (int i = 0; i < 48 && in_time(); ++i) {
      auto open = own.get(url("http", "/socket.io/?EIO=4&transport=polling"));
      auto sid = regex::Regex(R"re("sid":"([^"]+)")re").search(open.body);
      if (!sid) continue;
      int fd = connect_to(port_);
      if (fd < 0) continue;
      std::string poll =
          "GET /socket.io/?EIO=4&transport=polling&sid=" + std::string(sid->group(1)) +
          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL);
      std::lock_guard lock(polls_mutex);
      polls.push_back(fd);
    }
  });
  // Handshakes that never poll again.
  std::atomic<int> handshakes{0};
  for (int t = 0; t < 4; ++t) {
    floods.emplace_back([&] {
      httpclient::Client own;
      for (int i = 0; i < 1500 && in_time(); ++i) {
        own.get(url("http", "/socket.io/?EIO=4&transport=polling"));
        ++handshakes;
      }
    });
  }
  // Failed sign-ins with 100 KB user names, each thread in a session of its own.
  std::atomic<int> failed_logins{0};
  for (int t = 0; t < 4; ++t) {
    floods.emplace_back([&, t] {
      httpclient::Client own;
      auto page = own.get(url("http", "/login"));
      std::string cookie = session_cookie(page);
      auto token = regex::Regex(R"re(name="csrf-token" content="([0-9a-f]+)")re").search(page.body);
      if (!token) return;
      for (int i = 0; i < 250 && in_time(); ++i) {
        httpclient::Request post;
        post.method = "POST";
        post.url = url("http", "/login");
        post.headers.add("Cookie", cookie);
        post.headers.add("Content-Type", "application/x-www-form-urlencoded");
        post.body = httpclient::form_encode(
            {{"csrf_token", std::string(token->group(1))},
             {"username", std::string(100 * 1024, static_cast<char>('a' + (i + t * 7) % 26)) +
                              std::to_string(i)},
             {"password", "wrong"}});
        if (own.send(post).status == 200) ++failed_logins;
      }
    });
  }
  // Oversized anonymous bodies, announced and never sent.
  std::atomic<int> refused_bodies{0};
  floods.emplace_back([&] {
    for (int i = 0; i < 50 && in_time(); ++i) {
      auto raw = raw_exchange(port_,
                              "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: 500000000\r\n\r\n",
                              12);
      if (raw.bytes.starts_with("HTTP/1.1 413")) ++refused_bodies;
    }
  });
  for (auto& f : floods) f.join();
  long rss_after = rss_kib(p.pid());
  flooding = false;
  prober.join();
  for (int fd : polls) ::close(fd);

  std::cout << "floods: " << polls.size() << " long-polls, " << handshakes << " handshakes, "
            << failed_logins << " failed sign-ins, " << refused_bodies
            << " oversized bodies refused; " << probes << " probes, slowest " << slowest_ms
            << " ms; RSS " << rss_before << " KiB before, " << rss_after << " KiB after\n";
  EXPECT_GT(probes, 10);
  EXPECT_EQ(unanswered, 0);
  EXPECT_LT(slowest_ms, 1000);
  EXPECT_EQ(refused_bodies, 50);
  EXPECT_GT(failed_logins, 0);
  EXPECT_TRUE(p.running()) << p.logs();
}

// Five thousand connections from fifty loopback addresses send the first line of a request and
// hold, more than the program keeps open: the oldest unfinished headers make room, and a fresh
// client's login page is answered within a second.
TEST_F(TarvocoreTest, SlowHeaderFloodLeavesTheLoginPageAnswering) {
  Program& p = start();
  ASSERT_TRUE(p.running()) << p.logs();
  testing::SlowHeaderFlood flood("127.0.0.1", port_, 74, 50, 100);
  ASSERT_GT(flood.opened(), 4900);
  // Taken in: beyond nine tenths of the 4096 connections, the oldest were closed.
  EXPECT_TRUE(
      testing::eventually([&] { return flood.closed_by_server() >= flood.opened() - 3687; }, 20s))
      << flood.closed_by_server();
  long slowest_ms = 0;
  for (int i = 0; i < 5; ++i) {
    httpclient::Request probe;
    probe.url = url("http", "/login");
    probe.connect_timeout = 5s;
    probe.read_timeout = 5s;
    auto began = std::chrono::steady_clock::now();
    auto reply = httpclient::Client().send(probe);
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - began)
                  .count();
    slowest_ms = std::max(slowest_ms, ms);
    EXPECT_EQ(reply.status, 200) << reply.error_text;
  }
  std::cout << "slow-header flood of " << flood.opened() << " connections: /login answered in "
            << slowest_ms << " ms at the slowest of 5\n";
  EXPECT_LT(slowest_ms, 1000);
  EXPECT_TRUE(p.running()) << p.logs();
}

// User and system CPU seconds a process has used so far.
double cpu_seconds(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(TarvocoreTest, RunningOutOfDescriptorsPausesAcceptingWithoutSpinning) {
  Program& p = start();
  ASSERT_TRUE(p.running()) << p.logs();
  // The running program gets a small open-file limit; far more clients than it can hold come.
  auto lowered =
      proc::run({"prlimit", "--pid", std::to_string(p.pid()), "--nofile=160:160"}, {.timeout = 10});
  ASSERT_TRUE(lowered.ok()) << lowered.err;
  std::vector<int> clients;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to(port_);
    if (fd >= 0) clients.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  double used_before = cpu_seconds(p.pid());
  std::this_thread::sleep_for(2s);
  double share = (cpu_seconds(p.pid()) - used_before) / 2;
  EXPECT_LT(share, 0.3) << "the program kept a CPU busy while it could not accept";
  for (int fd : clients) ::close(fd);
  bool served = testing::eventually(
      [&] { return httpclient::Client().get(url("http", "/api/v1/status")).status == 200; }, 20s);
  EXPECT_TRUE(served) << p.logs();
  EXPECT_THAT(root_.read("/root/panel.log"), HasSubstr("Accepting paused: "));
  EXPECT_TRUE(p.running()) << p.logs();
}

// On the test cluster of scripts/test when it runs (skipped otherwise): the start-up against
// PostgreSQL, and a second start on the same database.
TEST_F(TarvocoreTest, StartsUpOnPostgresTwice) {
  std::string server = testing::PgDatabase::server_from_env();
  if (server.empty()) GTEST_SKIP() << "TARVO_TEST_PG is not set";
  testing::PgDatabase database(server);
  std::string port = db::pg_params_of(server).port;
  root_.write("/root/settings.json", R"({"db_engine": "postgres", "db_user": "postgres", )"
                                     R"("db_pass": "unused", "db_name": ")" +
                                         database.name() + "\"}");
  // What a stopped check or restore of an earlier version left on the server goes at the start:
  // the server's superuser (sudo -u postgres psql, recorded here) makes each staging database no
  // template, drops it, then drops the roles.
  testing::Standins standins({"sudo"});
  standins.reply_to("sudo", {"-u", "postgres", "psql", "-X", "-At", "-c"},
                    {.out = "restore_check_00aa00aa00aa\nrestore_staging_0b0b0b0b0b0b\n"});
  for (int run = 0; run < 2; ++run) {
    Program& p = start({{"PGPORT", port}});
    ASSERT_TRUE(p.running()) << p.logs();
    std::string drops;
    for (const testing::Call& call : standins.calls("sudo")) drops += call.input;
    EXPECT_EQ(drops,
              "ALTER DATABASE restore_check_00aa00aa00aa IS_TEMPLATE false;\n"
              "DROP DATABASE IF EXISTS restore_check_00aa00aa00aa WITH (FORCE);\n"
              "DROP DATABASE IF EXISTS restore_check_00aa00aa00aa;\n"
              "ALTER DATABASE restore_staging_0b0b0b0b0b0b IS_TEMPLATE false;\n"
              "DROP DATABASE IF EXISTS restore_staging_0b0b0b0b0b0b WITH (FORCE);\n"
              "DROP DATABASE IF EXISTS restore_staging_0b0b0b0b0b0b;\n"
              "DROP ROLE IF EXISTS restore_check_00aa00aa00aa;\n"
              "DROP ROLE IF EXISTS restore_staging_0b0b0b0b0b0b;\n");
    standins.clear_calls();
    std::string out = p.out_lines();
    EXPECT_THAT(out, HasSubstr("\n✅ App is running on PostgreSQL (Optimized Pool)\n"));
    EXPECT_THAT(out, HasSubstr("\n--- ✅ Scheduler Started Successfully ---\n"));
    // The file-name format's default is stored by the first start only.
    EXPECT_EQ(out.find("\nMigration: Adding 'ovpn_filename_format' to settings.json\n") !=
                  std::string::npos,
              run == 0)
        << out;
    EXPECT_EQ(client_.get(url("http", "/api/v1/status")).status, 200) << p.logs();
    p.stop();
  }
  EXPECT_EQ(database.scalar("SELECT count(*) FROM information_schema.tables WHERE "
                            "table_name = 'sub_admin'"),
            "1");
}

TEST_F(TarvocoreTest, MigrateModeRunsNoPanel) {
  Program migrate(root_, port_, "migrate", {}, {"--x", "migrate"});
  EXPECT_NE(migrate.wait_exit(), std::optional<int>(0));
  EXPECT_THAT(migrate.out_lines(), HasSubstr("\n--- 🚀 Starting Database Migration Mode ---\n"));
  EXPECT_THAT(migrate.out(), Not(HasSubstr("Job Queue Workers")));
}

TEST_F(TarvocoreTest, SigtermEndsTheProgramWithStatusZero) {
  Program& p = start();
  ASSERT_TRUE(p.running());
  ASSERT_EQ(client_.get(url("http", "/api/v1/status")).status, 200);
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  std::optional<int> status = p.wait_exit();
  ASSERT_TRUE(status) << "still running after SIGTERM\n" << p.logs();
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "\n" << p.logs();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << p.logs();
}

}  // namespace
}  // namespace tarvocore_it
}  // namespace tarvo::app
