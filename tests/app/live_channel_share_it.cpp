// The anonymous places of the live channel (an end user's subscription page or ticket chat)
// behind the real HTTP server on loopback, a proxy on this host naming the clients. The places
// follow the server's connection caps: many phones behind one carrier address each hold a
// session and a waiting poll, and one session from each of a hundred networks leaves an office
// network its sessions. When the places are all taken, a newcomer from a network that holds
// fewer takes the place of the oldest session of the network holding the most, at once; one of
// that network itself is refused, in the channel's JSON form.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"

namespace tarvo::app {
namespace {

using Clock = std::chrono::steady_clock;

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
  void start(http::socketio::ConnectionCaps caps = {}) {
    WebAppOptions options;
    options.secret_key = "test-secret-key";
    options.web_dir = TARVO_SOURCE_DIR;
    options.admin = {"admin", crypto::sha256_hex("right-pass")};
    options.client_address_header = web::ForwardingHeader::forwarded_for;
    options.connection_caps = std::move(caps);
    web_ = std::make_unique<WebApp>(database(), options);
    server_ = serve_on_loopback(*web_);
  }
  void stop() {
    if (web_) web_->channel().stop();
    if (server_) server_->stop();
    server_.reset();
    web_.reset();
  }

  // A polling request from `address`: a handshake, a poll of session `sid`, or with a body,
  // packets sent on it.
  httpclient::Response send(const std::string& address, const std::string& sid = {},
                            const std::string& packets = {}) {
    httpclient::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) +
                  "/socket.io/?EIO=4&transport=polling" + (sid.empty() ? "" : "&sid=" + sid);
    if (!packets.empty()) {
      request.method = "POST";
      request.body = packets;
      request.headers.add("Content-Type", "text/plain;charset=UTF-8");
    }
    request.headers.add("X-Forwarded-For", address);
    request.read_timeout = std::chrono::seconds(40);
    // A client of its own: the polls of many pages go at once.
    httpclient::Client client;
    return client.send(request);
  }
  // Whether session `sid` is open (a packet sent on it is taken).
  bool open(const std::string& address, const std::string& sid) {
    return send(address, sid, "6").body == "ok";
  }

  // A polling handshake from `address`: the session's id, "" when refused.
  std::string handshake(const std::string& address) {
    httpclient::Response opened = send(address);
    if (opened.status != 200 || !opened.body.starts_with("0{\"sid\":\"")) return {};
    std::string sid = opened.body.substr(9);
    return sid.substr(0, sid.find('"'));
  }
  // A page whose client connected and read the connection answer; its session's id.
  std::string page(const std::string& address) {
    std::string sid = handshake(address);
    if (sid.empty() || !open(address, sid)) return {};
    send(address, sid, "40");
    EXPECT_TRUE(send(address, sid).body.starts_with("40{\"sid\":\""));
    return sid;
  }

  // A handshake refused because the channel holds no place for it.
  static void expect_refused(const httpclient::Response& answer) {
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(answer.body, R"({"code":3,"message":"Too many sessions"})");
  }

  std::unique_ptr<WebApp> web_;
  std::unique_ptr<http::Server> server_;
};

// Forty phones behind one carrier address, on pages whose proxy passes no WebSocket: each has
// its session and keeps its poll waiting, and each poll brings the next event.
TEST_P(LiveChannelShareTest, PhonesBehindOneCarrierAddressEachKeepASessionAndAWaitingPoll) {
  start();
  const std::string carrier = "100.64.7.1";
  std::vector<std::string> pages;
  for (int i = 0; i < 40; ++i) {
    pages.push_back(page(carrier));
    ASSERT_FALSE(pages.back().empty()) << "page " << pages.size();
  }
  std::vector<std::future<httpclient::Response>> polls;
  for (const std::string& sid : pages) {
    polls.push_back(std::async(std::launch::async, [&, sid] { return send(carrier, sid); }));
  }
  ASSERT_TRUE(testing::eventually([&] { return web_->channel().waiting_polls() == 40; }));
  web_->channel().emit("tick", 1);
  int refused = 0, ticked = 0;
  for (auto& poll : polls) {
    httpclient::Response answer = poll.get();
    refused += answer.status == 503;
    ticked += answer.body == R"(42["tick",1])";
  }
  std::cout << pages.size() << " pages from one address: " << refused << " polls answered 503, "
            << ticked << " brought the event\n";
  EXPECT_EQ(ticked, 40);
  EXPECT_EQ(web_->channel().session_count(), 40u);
}

// One session from each of a hundred /24s beside an office /24 of ten: the office keeps all of
// its sessions, and newcomers of a new network and of the office are let in.
TEST_P(LiveChannelShareTest, AnOfficeKeepsItsSessionsBesideOneFromEachOfAHundredNetworks) {
  start();
  std::vector<std::string> office;
  for (int i = 1; i <= 10; ++i) office.push_back(handshake("203.0.113." + std::to_string(i)));
  int others = 0;
  for (int i = 0; i < 100; ++i) others += !handshake("100.64." + std::to_string(i) + ".1").empty();
  int kept = 0;
  for (int i = 0; i < 10; ++i) kept += open("203.0.113." + std::to_string(i + 1), office[i]);
  std::cout << "beside " << others << " sessions of a hundred /24s the office kept " << kept
            << " of 10\n";
  EXPECT_EQ(others, 100);
  EXPECT_EQ(kept, 10);
  EXPECT_FALSE(handshake("198.18.0.1").empty());
  EXPECT_FALSE(handshake("203.0.113.50").empty());
}

TEST_P(LiveChannelShareTest, ANewcomerTakesThePlaceOfTheBusiestNetworksOldestSession) {
  // Forty connections, three from one address: 30 anonymous places, 3 for each address.
  constexpr int kHolders = 10;
  constexpr int kPerHolder = 3;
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
    start({.max_connections = 40, .per_address = kPerHolder});
    std::vector<std::string> held;
    for (int i = 0; i < kHolders; ++i) {
      for (int n = 0; n < kPerHolder; ++n) {
        held.push_back(handshake(c.holder(i)));
        ASSERT_FALSE(held.back().empty()) << "handshake " << held.size();
      }
    }
    ASSERT_EQ(web_->channel().session_count(), held.size());
    expect_refused(send(c.holder(0)));  // its address has its share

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
    expect_refused(send(c.same_network));
    stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, LiveChannelShareTest, ::testing::Values(db::Engine::sqlite),
                         testing::engine_name);

}  // namespace
}  // namespace tarvo::app
