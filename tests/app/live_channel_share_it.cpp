// The anonymous places of the live channel (an end user's ticket chat) behind the real HTTP
// server on loopback, a proxy on this host naming the clients: when a few addresses take every
// place, a newcomer from a network that holds fewer takes the place of the oldest session of the
// network holding the most, at once; one of that network itself is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/web_app.hpp"
#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "core/schema_upkeep.hpp"
#include "http/server.hpp"
#include "support/db_engines.hpp"
#include "support/loopback_server.hpp"

namespace tarvo::app {
namespace {

using Clock = std::chrono::steady_clock;

// The channel's own bounds: 100 anonymous sessions, 10 from one address.
constexpr int kHolders = 10;
constexpr int kPerHolder = 10;

class LiveChannelShareTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    core::create_all_tables(database());
    root().write("/root/settings.json", "{}");
  }

  void TearDown() override {
    stop();
    EngineTest::TearDown();
  }

  // The application with a live channel of its own, behind the server.
  void start() {
    WebAppOptions options;
    options.secret_key = "test-secret-key";
    options.web_dir = TARVO_SOURCE_DIR;
    options.admin = {"admin", crypto::sha256_hex("right-pass")};
    options.client_address_header = web::ForwardingHeader::forwarded_for;
    web_ = std::make_unique<WebApp>(database(), options);
    server_ = serve_on_loopback(*web_);
  }
  void stop() {
    if (web_) web_->channel().stop();
    if (server_) server_->stop();
    server_.reset();
    web_.reset();
  }

  // A polling request from `address`: a handshake, or a noop packet sent on session `sid`.
  httpclient::Response send(const std::string& address, const std::string& sid = {}) {
    httpclient::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) +
                  "/socket.io/?EIO=4&transport=polling" + (sid.empty() ? "" : "&sid=" + sid);
    if (!sid.empty()) {
      request.method = "POST";
      request.body = "6";
      request.headers.add("Content-Type", "text/plain;charset=UTF-8");
    }
    request.headers.add("X-Forwarded-For", address);
    request.read_timeout = std::chrono::seconds(10);
    return client_.send(request);
  }
  // Whether session `sid` is open (a packet sent on it is taken).
  bool open(const std::string& address, const std::string& sid) {
    return send(address, sid).body == "ok";
  }

  // A polling handshake from `address`: the session's id, "" when refused.
  std::string handshake(const std::string& address) {
    httpclient::Response opened = send(address);
    if (opened.status != 200 || !opened.body.starts_with("0{\"sid\":\"")) return {};
    std::string sid = opened.body.substr(9);
    return sid.substr(0, sid.find('"'));
  }

  std::unique_ptr<WebApp> web_;
  std::unique_ptr<http::Server> server_;
  httpclient::Client client_;
};

TEST_P(LiveChannelShareTest, ANewcomerTakesThePlaceOfTheBusiestNetworksOldestSession) {
  struct Case {
    const char* name;
    std::string (*holder)(int);  // the address of the i-th holder
    std::string same_network;    // a newcomer from the network of the first holder
    std::string newcomer;        // and from a network of its own
  };
  const Case cases[] = {
      {"ten /64s of one IPv6 /32",
       [](int i) { return "2001:db8:" + std::to_string(i + 1) + "::1"; }, "2001:db8:ff::1",
       "3fff:0:2:1::5"},
      {"ten IPv4 /24s", [](int i) { return "198.51." + std::to_string(i + 1) + ".1"; },
       "198.51.1.2", "203.0.113.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    std::vector<std::string> held;
    for (int i = 0; i < kHolders; ++i) {
      for (int n = 0; n < kPerHolder; ++n) {
        held.push_back(handshake(c.holder(i)));
        ASSERT_FALSE(held.back().empty()) << "handshake " << held.size();
      }
    }
    ASSERT_EQ(web_->channel().session_count(), held.size());
    EXPECT_EQ(send(c.holder(0)).status, 503);  // its address has its share

    const auto start = Clock::now();
    const std::string newcomer = handshake(c.newcomer);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << c.name << ": after " << held.size() << " anonymous handshakes from " << kHolders
              << " addresses, one from an eleventh answered " << (newcomer.empty() ? "503" : "200")
              << " in " << took << " s\n";
    EXPECT_FALSE(newcomer.empty());
    EXPECT_LT(took, 2.0);
    // The place was the oldest session's; the newcomer's session is there to poll.
    EXPECT_FALSE(open(c.holder(0), held.front()));
    EXPECT_TRUE(open(c.holder(0), held[1]));
    EXPECT_TRUE(open(c.newcomer, newcomer));
    EXPECT_EQ(web_->channel().session_count(), held.size());
    // The busiest network, or one as busy as it would then be, takes nothing from the others.
    EXPECT_EQ(send(c.same_network).status, 503);
    stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, LiveChannelShareTest, ::testing::Values(db::Engine::sqlite),
                         testing::engine_name);

}  // namespace
}  // namespace tarvo::app
