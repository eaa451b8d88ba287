// Stock Socket.IO clients on long polling, all from one address, on the server's and the
// channel's default shares of one address: every session the channel admits keeps its waiting
// poll and still sends, and a handshake past the channel's share is answered 503 in the
// channel's JSON form, never with a closed connection.
#include <chrono>
#include <future>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "socketio_fixture.hpp"

namespace tarvo::http {
namespace {

using namespace socketio_tests;

// What a crowd of clients saw (crowd.js).
Json crowd(const std::string& base, int clients, int seconds) {
  auto result = proc::run({TARVO_NODE, TARVO_SOCKETIO_CROWD_SCRIPT, base, std::to_string(clients),
                           std::to_string(seconds)},
                          {.env = {{"NODE_PATH", TARVO_SOCKETIO_NODE_PATH}}, .timeout = 60});
  EXPECT_TRUE(result.ok()) << result.out << result.err;
  Json out = Json::parse(result.out, nullptr, false);
  EXPECT_TRUE(out.is_object()) << result.out << result.err;
  return out.is_object() ? out : Json::object();
}

// 130 clients where the channel admits 128 from one address (the server keeps as many
// connections of it besides their waiting polls): the 128 keep their sessions through pings and
// an event a second each, every event answered; the two past the share, and a handshake of the
// test's own, get the 503.
TEST_F(SocketIoTest, PollingSessionsOfOneAddressKeepTheirPollsAndSendAtAndPastTheShare) {
  start(false, {.ping_interval = 3000ms, .ping_timeout = 10000ms});
  auto seen = std::async(std::launch::async, [this] { return crowd(base_, 130, 15); });
  ASSERT_TRUE(eventually([&] { return channel_->session_count() == 128; }, 30s));
  ASSERT_TRUE(eventually([&] { return channel_->waiting_polls() >= 120; }, 30s));
  httpclient::Response newcomer = call("GET", kHandshake);
  EXPECT_EQ(newcomer.status, 503) << newcomer.error_text;
  EXPECT_EQ(newcomer.body, R"({"code":3,"message":"Too many sessions"})");
  Json figures = seen.get();
  std::cout << "130 polling clients from one address: " << figures.dump() << "\n";
  SCOPED_TRACE(figures.dump());
  EXPECT_EQ(figures.value("connected", -1), 128);
  EXPECT_EQ(figures.value("connects", -1), 128);
  EXPECT_EQ(figures.value("lost", -1), 0);
  EXPECT_EQ(figures.value("resets", -1), 0);
  EXPECT_EQ(figures.value("other", -1), 0);
  EXPECT_EQ(figures.value("unanswered", -1), 0);
  EXPECT_GE(figures.value("refused", 0), 2);
  EXPECT_GT(figures.value("acks", 0), 128 * 4);
}

}  // namespace
}  // namespace tarvo::http
