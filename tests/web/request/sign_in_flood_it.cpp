// A flood of wrong sign-ins from many client addresses, a new name for every post, behind the
// real HTTP server on loopback (a proxy on this host names the clients): it costs only its
// senders. Every flooding address meets its lock-out within its first posts, and then a sub-admin
// signing in from a new browser elsewhere, trying once a second while the flood goes on, gets in
// on every try, each within 2 s. TARVO_TEST_FLOOD_SECONDS sets the flood's length (20 s unless
// given), TARVO_TEST_FLOOD_THREADS the posts in flight (32 unless given); the report tells when
// the last flooding address was locked out. The same holds when every post comes from a new IPv6
// /64 of one /48: the flood is charged to the /48; and when every post comes from a new /48 of one
// /32: the /32 gets no more turns than the sub-admin's network.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/web_app.hpp"
#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/regex.hpp"
#include "core/login_lockout.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "http/server.hpp"
#include "support/db_engines.hpp"
#include "support/loopback_server.hpp"

namespace tarvo::web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAddresses = 200;
// How long the flooders may take to meet their lock-outs, and the sub-admin's tries after that.
constexpr double kLockBoundSeconds = 180;
constexpr int kLeastTries = 5;

int from_env(const char* name, int otherwise) {
  const char* given = std::getenv(name);
  return given && std::atoi(given) > 0 ? std::atoi(given) : otherwise;
}
int flood_seconds() {
  return from_env("TARVO_TEST_FLOOD_SECONDS", 20);
}
const int kFloodThreads = from_env("TARVO_TEST_FLOOD_THREADS", 32);

std::string flooder(int i) {
  return "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256 + 1);
}

// The message a login page answers with, for a failure's report.
std::string answer_of(const std::string& page) {
  for (const char* message : {"Too many sign-in attempts right now",
                              "Too many failed login attempts.", "Invalid credentials provided."}) {
    if (page.find(message) != std::string::npos) return message;
  }
  return page.substr(0, 200);
}

// A browser's session cookie and the CSRF token of its session, from the login page.
struct Session {
  std::string cookie, csrf;
};

class SignInFloodTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    core::reset_login_attempts();
    core::create_all_tables(database());
    root().write("/root/settings.json", "{}");
    app::WebAppOptions options;
    options.secret_key = "test-secret-key";
    options.web_dir = TARVO_SOURCE_DIR;
    options.admin = {"admin", crypto::sha256_hex("right-pass")};
    options.client_address_header = ForwardingHeader::forwarded_for;
    web_ = std::make_unique<app::WebApp>(database(), options);
    server_ = app::serve_on_loopback(*web_);
    core::SubAdmin shop;
    shop.username = "shop";
    shop.password_hash = crypto::generate_password_hash("shop-pass");
    shop.panel_path = "shop-1";
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().insert(uow, shop); }));
  }

  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    web_.reset();
    core::reset_login_attempts();
    EngineTest::TearDown();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  Session open_login_page(httpclient::Client& client, const std::string& address) {
    httpclient::Request request;
    request.url = url("/login");
    request.headers.add("X-Forwarded-For", address);
    auto page = client.send(request);
    Session out;
    for (const std::string& set : page.headers.all("Set-Cookie")) {
      if (set.starts_with("session=")) out.cookie = set.substr(0, set.find(';'));
    }
    auto m = regex::Regex(R"re(name="csrf-token" content="([0-9a-f]{64})")re").search(page.body);
    if (m) out.csrf = std::string(m->group(1));
    return out;
  }

  httpclient::Response post_login(httpclient::Client& client, const Session& session,
                                  const std::string& address, const std::string& name,
                                  const std::string& password) {
    httpclient::Request request;
    request.method = "POST";
    request.url = url("/login");
    request.headers.add("Content-Type", "application/x-www-form-urlencoded");
    request.headers.add("Cookie", session.cookie);
    request.headers.add("X-Forwarded-For", address);
    request.body = httpclient::form_encode(
        {{"csrf_token", session.csrf}, {"username", name}, {"password", password}});
    return client.send(request);
  }

  // Wrong sign-ins under new names from kFloodThreads threads, each thread's n-th post from
  // `address(thread, n)`, until stop(); the answers counted.
  struct Flood {
    std::atomic<bool> on{true};
    std::atomic<long> posts{0}, busy{0}, locked{0}, checked{0}, other{0};
    std::mutex first_other_lock;
    std::string first_other;  // the first answer of another kind, for the report
    std::vector<std::thread> threads;
    void stop() {
      on = false;
      for (auto& thread : threads) thread.join();
      threads.clear();
    }
    ~Flood() { stop(); }
    std::string counts() const {
      return std::to_string(posts) + " posts (" + std::to_string(busy) + " busy, " +
             std::to_string(locked) + " locked out, " + std::to_string(checked) + " checked, " +
             std::to_string(other) + " other" + (first_other.empty() ? "" : ": " + first_other) +
             ")";
    }
  };
  void start_flood(Flood& flood, const std::function<std::string(int, long)>& address) {
    for (int t = 0; t < kFloodThreads; ++t) {
      flood.threads.emplace_back([&, address, t] {
        httpclient::Client client;
        Session session = open_login_page(client, address(t, 0));
        for (long n = 0; flood.on; ++n) {
          httpclient::Response reply =
              post_login(client, session, address(t, n), crypto::token_hex(8), "wrong");
          const std::string& body = reply.body;
          ++flood.posts;
          if (body.find("Too many sign-in attempts right now") != std::string::npos) {
            ++flood.busy;
          } else if (body.find("Too many failed login attempts.") != std::string::npos) {
            ++flood.locked;
          } else if (body.find("Invalid credentials provided.") != std::string::npos) {
            ++flood.checked;
          } else if (++flood.other == 1) {
            std::lock_guard lock(flood.first_other_lock);
            flood.first_other = std::to_string(reply.status) + " " + answer_of(body);
          }
        }
      });
    }
  }

  // The sub-admin's tries: a new browser for every try, from `address`, once a second until
  // `end` and five tries at least; each must sign in within 2 s. `began` is the flood's start.
  struct Tries {
    int tries = 0, signed_in = 0;
    double slowest = 0, p99 = 0;
    std::string report() const {
      return std::to_string(signed_in) + " of " + std::to_string(tries) + " tries signed in, " +
             "slowest " + std::to_string(slowest) + " s, p99 " + std::to_string(p99) + " s";
    }
  };
  Tries sub_admin_tries(const std::string& address, Clock::time_point began,
                        Clock::time_point end) {
    auto seconds_since = [](Clock::time_point from) {
      return std::chrono::duration<double>(Clock::now() - from).count();
    };
    std::vector<double> took;
    Tries out;
    end = std::max(end, Clock::now() + std::chrono::seconds(kLeastTries));
    while (Clock::now() < end) {
      const double at = seconds_since(began);
      httpclient::Client browser;
      const auto start = Clock::now();
      Session session = open_login_page(browser, address);
      auto reply = post_login(browser, session, address, "shop", "shop-pass");
      const double seconds_taken = seconds_since(start);
      ++out.tries;
      took.push_back(seconds_taken);
      if (reply.status == 302) ++out.signed_in;
      EXPECT_EQ(reply.status, 302) << "at " << at << " s: " << answer_of(reply.body);
      EXPECT_LT(seconds_taken, 2.0) << "at " << at << " s";
      std::this_thread::sleep_until(start + std::chrono::seconds(1));
    }
    std::sort(took.begin(), took.end());
    out.slowest = took.empty() ? 0 : took.back();
    out.p99 = took.empty() ? 0 : took[std::min(took.size() - 1, (took.size() * 99 + 99) / 100 - 1)];
    return out;
  }

  std::unique_ptr<app::WebApp> web_;
  std::unique_ptr<http::Server> server_;
};

TEST_P(SignInFloodTest, ASubAdminSignsInWhileTwoHundredAddressesFlood) {
  const int seconds = flood_seconds();
  Flood flood;
  // Every thread goes round all the addresses, from a place of its own.
  start_flood(flood, [](int thread, long n) {
    return flooder(static_cast<int>((thread * kAddresses / kFloodThreads + n) % kAddresses));
  });

  // Every flooding address meets its lock-out within its first twenty posts: on an idle machine
  // within the flood's first seconds, on a busy one as long as those posts take. Until then the
  // sub-admin waits (its own busy answers would count against its address too).
  const auto began = Clock::now();
  auto all_locked = [&] {
    for (int i = 0; i < kAddresses; ++i) {
      if (!core::is_login_address_locked_out(flooder(i)).first) return false;
    }
    return true;
  };
  std::optional<double> locked_at;
  while (Clock::now() < began + std::chrono::seconds(static_cast<int>(kLockBoundSeconds))) {
    if (all_locked()) {
      locked_at = std::chrono::duration<double>(Clock::now() - began).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Then a new browser for every try, from an address of its own, once a second while the flood
  // goes on: until the flood's length has passed, and five tries at least.
  Tries tries;
  if (locked_at)
    tries = sub_admin_tries("203.0.113.5", began, began + std::chrono::seconds(seconds));
  flood.stop();
  ASSERT_TRUE(locked_at) << "the flooding addresses were not all locked out within "
                         << kLockBoundSeconds << " s";

  int flooders_locked = 0;
  for (int i = 0; i < kAddresses; ++i) {
    if (core::is_login_address_locked_out(flooder(i)).first) ++flooders_locked;
  }
  std::cout << "flood of " << kAddresses << " addresses for " << seconds << " s: " << flood.counts()
            << "; " << flooders_locked << " flooding addresses locked out, all of them "
            << *locked_at << " s after the flood began; then the sub-admin " << tries.report()
            << "\n";
  EXPECT_GT(tries.tries, 0);
  EXPECT_EQ(flooders_locked, kAddresses);
  EXPECT_EQ(flood.other, 0);
}

// Every post from a /64 never seen before, all of them in one /48: each looks like a newcomer
// with no failures of its own, as the sub-admin's new browser does, but the /48 they share is
// charged for them. The sub-admin, from outside that /48, signs in on every try from the
// flood's first second on.
TEST_P(SignInFloodTest, ASubAdminSignsInWhileEveryPostComesFromANewSlash64OfOneSlash48) {
  const int seconds = flood_seconds();
  std::atomic<long> next{0};
  auto slash64 = [](long n) {
    char text[48];
    std::snprintf(text, sizeof text, "2001:db8:1:%lx::%lx", n % 65536, n / 65536 + 1);
    return std::string(text);
  };
  Flood flood;
  start_flood(flood, [&](int, long) { return slash64(next++); });
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long warm = flood.posts;
  const auto measured = Clock::now();
  Tries tries = sub_admin_tries("2001:db8:2:1::5", began, began + std::chrono::seconds(seconds));
  const long posts = flood.posts - warm;
  const double rate = posts / std::chrono::duration<double>(Clock::now() - measured).count();
  flood.stop();
  std::cout << "flood from a new /64 of one /48 for every post, " << seconds
            << " s: " << flood.counts() << ", " << rate
            << " posts/s while the sub-admin tried; the /48 "
            << (core::is_login_address_locked_out(slash64(next)).first ? "is" : "is not")
            << " locked out; the sub-admin " << tries.report() << "\n";
  EXPECT_EQ(tries.signed_in, tries.tries);
  EXPECT_TRUE(core::is_login_address_locked_out(slash64(next)).first);
  EXPECT_FALSE(core::is_login_address_locked_out("2001:db8:2:1::5").first);
  EXPECT_EQ(flood.other, 0);
}

// Every post from a /48 never seen before, all of them in one /32: each /48 has a clean record,
// as the sub-admin's new browser has, but the /32 they share is given the turns of one network
// when the lane is full. The sub-admin, from outside that /32, signs in on every try from the
// flood's first second on.
TEST_P(SignInFloodTest, ASubAdminSignsInWhileEveryPostComesFromANewSlash48OfOneSlash32) {
  const int seconds = flood_seconds();
  std::atomic<long> next{0};
  auto slash48 = [](long n) {
    char text[48];
    std::snprintf(text, sizeof text, "2001:db8:%lx:%lx::1", n % 65536, n / 65536 + 1);
    return std::string(text);
  };
  Flood flood;
  start_flood(flood, [&](int, long) { return slash48(next++); });
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Tries tries = sub_admin_tries("3fff:0:2:1::5", began, began + std::chrono::seconds(seconds));
  flood.stop();
  std::cout << "flood from a new /48 of one /32 for every post by " << kFloodThreads << " senders, "
            << seconds << " s: " << flood.counts() << "; the sub-admin " << tries.report() << "\n";
  EXPECT_EQ(tries.signed_in, tries.tries);
  EXPECT_EQ(flood.other, 0);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SignInFloodTest, ::testing::Values(db::Engine::sqlite),
                         testing::engine_name);

}  // namespace
}  // namespace tarvo::web
