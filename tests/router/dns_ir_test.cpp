// The domestic resolver pick: the probe against fake UDP resolvers on loopback (silent,
// answering, refusing, odd replies), the order of the pick, its 60 s cache on the manual clock,
// and the watch that applies again only when the pick changed.
#include "router/dns_ir.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "router/apply.hpp"
#include "router/constants.hpp"
#include "router/dns_ir_watch.hpp"
#include "router/sources.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace tarvo::router {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::eventually;

enum class Reply {
  silent,
  answer,    // the query back as a response with one A record
  refuse,    // REFUSED, under another ID
  servfail,  // SERVFAIL
  empty,     // a datagram of no bytes
  one_byte,
  oversize,  // 600 bytes
};

// A resolver on 127.0.238.<octet>:<port> that replies to every query as told, after an optional
// delay, and keeps what it received.
class FakeResolver {
 public:
  FakeResolver(const std::string& address, int port) : address_(address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &self.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      throw std::runtime_error("cannot bind " + address);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeResolver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void set(Reply reply, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mutex_);
    reply_ = reply;
    delay_ = delay;
  }
  int queries() const { return queries_.load(); }
  std::string last_query() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[1500];
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 12) continue;
      std::string query(buffer, static_cast<std::size_t>(n));
      Reply reply;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mutex_);
        last_ = query;
        reply = reply_;
        delay = delay_;
      }
      ++queries_;
      if (reply == Reply::silent) continue;
      std::this_thread::sleep_for(delay);
      std::string out = response(query, reply);
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
  }

  static std::string response(std::string query, Reply reply) {
    switch (reply) {
      case Reply::empty:
        return "";
      case Reply::one_byte:
        return "x";
      case Reply::oversize:
        return std::string(600, 'x');
      case Reply::refuse:
        query[0] = static_cast<char>(query[0] ^ 0x55);
        query[2] = static_cast<char>(0x81);
        query[3] = 0x05;
        return query;
      case Reply::servfail:
        query[2] = static_cast<char>(0x81);
        query[3] = 0x02;
        return query;
      default:
        query[2] = static_cast<char>(0x81);
        query[3] = static_cast<char>(0x80);
        query[7] = 1;  // ANCOUNT
        return query +
               std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
    }
  }

  std::string address_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex mutex_;
  Reply reply_ = Reply::answer;
  std::chrono::milliseconds delay_{0};
  std::string last_;
  std::thread thread_;
};

// Five fake resolvers as the candidates, on a port of the test's own (test cases run in parallel).
class DnsIrTest : public ::testing::Test {
 protected:
  void use_resolvers(int port) {
    RouterSources sources;
    sources.connectivity_check_url = "https://User@Check.Example.TEST:8443/generate_204?x=1";
    sources.dns_probe_port = port;
    for (int octet = 2; octet <= 6; ++octet) {
      std::string address = "127.0.238." + std::to_string(octet);
      sources.dns_ir_candidates.push_back(address);
      resolvers_.push_back(std::make_unique<FakeResolver>(address, port));
    }
    set_router_sources(sources);
  }
  FakeResolver& resolver(int k) { return *resolvers_[k]; }
  // The candidates' addresses by position, for the expectations.
  static std::string candidate(int k) { return "127.0.238." + std::to_string(k + 2); }
  int queries_in_all() const {
    int sum = 0;
    for (const auto& r : resolvers_) sum += r->queries();
    return sum;
  }

  void TearDown() override {
    set_routing_apply_body({});
    set_router_sources({});
    reset_routing_dns_ir_state();
    timeutil::use_system_clock();
  }

  std::vector<std::unique_ptr<FakeResolver>> resolvers_;
};

int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

TEST_F(DnsIrTest, ProbeSendsOneStandardAQueryAndAlwaysClosesItsSocket) {
  use_resolvers(25301);
  ASSERT_TRUE(routing_dns_probe(candidate(0)));
  std::string query = resolver(0).last_query();
  const std::string name = std::string(
      "\x05"
      "check"
      "\x07"
      "example"
      "\x04"
      "test"
      "\x00",
      20);
  EXPECT_EQ(query.substr(2), std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) + name +
                                 std::string("\x00\x01\x00\x01", 4));
  // A fresh ID per probe: eight probes do not all share one.
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    routing_dns_probe(candidate(0));
    ids.push_back(resolver(0).last_query().substr(0, 2));
  }
  EXPECT_NE(std::count(ids.begin(), ids.end(), ids.front()), 8);

  resolver(1).set(Reply::silent);
  int before = open_descriptors();
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(routing_dns_probe(candidate(1), 0.05));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(routing_dns_probe("not-an-address", 0.05));
  EXPECT_FALSE(routing_dns_probe("2001:db8::1", 0.05));
  EXPECT_EQ(open_descriptors(), before);
}

// Candidate 0 fails (silent, or a text that is no address), the others reply as listed: the pick
// is the first in list order that replied at all, whatever it replied and however late.
TEST_F(DnsIrTest, PickTakesTheFirstCandidateInListOrderThatReplied) {
  use_resolvers(25302);
  struct Case {
    const char* name;
    bool first_silent;
    std::array<Reply, 4> others;
    std::chrono::milliseconds delay_of_second;
    int expected;
  };
  const Case cases[] = {
      {"a later one answered sooner",
       true,
       {Reply::answer, Reply::answer, Reply::silent, Reply::silent},
       300ms,
       1},
      {"refusal under another ID",
       false,
       {Reply::refuse, Reply::answer, Reply::answer, Reply::answer},
       0ms,
       1},
      {"server failure",
       false,
       {Reply::servfail, Reply::answer, Reply::answer, Reply::answer},
       0ms,
       1},
      {"one byte", false, {Reply::one_byte, Reply::answer, Reply::answer, Reply::answer}, 0ms, 1},
      {"cut to 512 bytes",
       false,
       {Reply::oversize, Reply::answer, Reply::answer, Reply::answer},
       0ms,
       1},
      {"an empty datagram is no reply",
       false,
       {Reply::empty, Reply::servfail, Reply::answer, Reply::answer},
       0ms,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterSources sources = router_sources();
    sources.dns_ir_candidates[0] = c.first_silent ? candidate(0) : "not-an-address";
    set_router_sources(sources);
    resolver(0).set(Reply::silent);
    for (int k = 0; k < 4; ++k) resolver(k + 1).set(c.others[k], k == 0 ? c.delay_of_second : 0ms);
    routing_dns_ir_forget_pick();
    EXPECT_EQ(routing_pick_dns_ir_server(), candidate(c.expected));
  }
}

TEST_F(DnsIrTest, AllSilentGivesTheFirstCandidateAfterOneTimeLimitCachedForSixtySeconds) {
  use_resolvers(25303);
  for (int k = 0; k < 5; ++k) resolver(k).set(Reply::silent);
  timeutil::use_manual_clock(1'700'000'000);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(routing_pick_dns_ir_server(), candidate(0));
  auto took = std::chrono::steady_clock::now() - started;
  // The five probes ran at once: about one time limit, not five.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(queries_in_all(), 5);

  // The fall-back is reused like a healthy pick, up to (not including) 60 s after it began.
  for (int k = 0; k < 5; ++k) resolver(k).set(k == 0 ? Reply::empty : Reply::answer);
  timeutil::advance(59.5);
  EXPECT_EQ(routing_pick_dns_ir_server(), candidate(0));
  EXPECT_EQ(queries_in_all(), 5);
  timeutil::advance(0.5);
  EXPECT_EQ(routing_pick_dns_ir_server(), candidate(1));
  EXPECT_EQ(queries_in_all(), 10);
  // Forgetting the pick probes again at once.
  routing_dns_ir_forget_pick();
  resolver(1).set(Reply::empty);
  EXPECT_EQ(routing_pick_dns_ir_server(), candidate(2));
  EXPECT_EQ(queries_in_all(), 15);
}

// The watch on the manual clock, with a recording apply that picks and records the way the
// router's apply does.
class DnsIrWatchTest : public DnsIrTest {
 protected:
  void SetUp() override {
    timeutil::use_manual_clock(1'700'000'000);
    log::setup_panel_log(root_.path("/panel.log"));
    root_.write(SINGBOX_BINARY_PATH, "#!/bin/sh\n", 0755);
    set_routing_apply_body([this](db::Database&, bool force) {
      std::lock_guard lock(mutex_);
      EXPECT_FALSE(force);
      std::string server = routing_pick_dns_ir_server();
      applied_.push_back(server);
      if (failure_ == "throw") throw std::runtime_error("database is locked");
      if (!failure_.empty()) return RoutingApplyResult(false, failure_);
      routing_dns_ir_record_applied(server);
      return RoutingApplyResult(true, std::nullopt);
    });
  }
  void TearDown() override {
    watch_.stop();
    log::reset_for_tests();
    DnsIrTest::TearDown();
  }
  std::vector<std::string> applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  void fail_with(const std::string& failure) {
    std::lock_guard lock(mutex_);
    failure_ = failure;
  }
  // Moves the clock and waits for the watch's check number `pass`.
  void advance_to_pass(double seconds, int pass) {
    timeutil::advance(seconds);
    ASSERT_TRUE(eventually([&] { return watch_.passes() == pass; }, 10s));
  }
  // Moves the clock short of the next check: nothing happens.
  void advance_short(double seconds) {
    int passes = watch_.passes();
    timeutil::advance(seconds);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(watch_.passes(), passes);
  }

  tarvo::testing::TempRoot root_;
  db::Database db_{db::Options{}};
  RoutingDnsIrWatch watch_{db_};
  std::mutex mutex_;
  std::vector<std::string> applied_;
  std::string failure_;
};

TEST_F(DnsIrWatchTest, FirstCheckAfterSixtySecondsAppliesThenOnlyWhenThePickChanges) {
  use_resolvers(25304);
  watch_.start();
  advance_short(59.5);
  EXPECT_EQ(queries_in_all(), 0);
  // Nothing applied since start: the first check applies, and the apply's own pick comes from
  // the watch's, unprobed.
  advance_to_pass(0.5, 1);
  EXPECT_EQ(applied(), std::vector<std::string>{candidate(0)});
  EXPECT_EQ(queries_in_all(), 5);

  // 120 s after the check ended: probed afresh, same pick, no apply.
  advance_short(119.5);
  advance_to_pass(0.5, 2);
  EXPECT_EQ(queries_in_all(), 10);
  EXPECT_EQ(applied().size(), 1u);

  // The first resolver falls silent: the next check applies with the second.
  resolver(0).set(Reply::silent);
  advance_to_pass(120, 3);
  EXPECT_EQ(applied(), (std::vector<std::string>{candidate(0), candidate(1)}));
  EXPECT_EQ(routing_dns_ir_last_applied(), candidate(1));
}

TEST_F(DnsIrWatchTest, FailedAppliesAreLoggedAndTheWatchGoesOn) {
  use_resolvers(25305);
  routing_dns_ir_record_applied("192.0.2.1");  // an apply with another resolver before
  fail_with("throw");
  watch_.start();
  advance_to_pass(60, 1);
  fail_with("sing-box check failed");
  advance_to_pass(120, 2);
  // Neither apply recorded its pick, so each check applied again.
  EXPECT_EQ(applied(), (std::vector<std::string>{candidate(0), candidate(0)}));
  std::string log_text = root_.read("/panel.log");
  EXPECT_NE(log_text.find("routing dns-ir watch worker failed: database is locked"),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find("routing dns-ir failover reload failed: sing-box check failed"),
            std::string::npos)
      << log_text;
  // A stop ends the 120 s wait at once.
  auto started = std::chrono::steady_clock::now();
  watch_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(DnsIrWatchTest, WithoutSingboxTheChecksProbeNothingApplyNothingAndSayNothing) {
  use_resolvers(25306);
  std::filesystem::remove(root_.path(SINGBOX_BINARY_PATH));
  fail_with("[Errno 2] No such file or directory: 'tarvo-singbox'");
  watch_.start();
  advance_to_pass(60, 1);
  advance_to_pass(120, 2);
  EXPECT_EQ(queries_in_all(), 0);
  EXPECT_TRUE(applied().empty());
  EXPECT_EQ(root_.read("/panel.log"), "");
}

}  // namespace
}  // namespace tarvo::router
