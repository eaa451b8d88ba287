// The live channel's clocks, moved by the test: pings and their answers, polls that wait, and
// the sessions dropped for silence, for not polling and for not connecting.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "socketio_fixture.hpp"

namespace tarvo::http {
namespace {

using namespace socketio_tests;

// The heartbeat ends waiting polls: with its ping when one is due, else empty once the ping
// interval ran out; a client that leaves a ping unanswered is dropped.
TEST_F(SocketIoTest, ClientsThatStopAnsweringPingsAreDropped) {
  timeutil::use_manual_clock(1.7e9);
  start(false, {.ping_interval = 1000ms, .ping_timeout = 500ms});
  std::string query = open_polling();
  auto first = waiting_poll(query);
  timeutil::advance(1.0);
  EXPECT_EQ(first.get().body, "2");
  auto second = waiting_poll(query);
  timeutil::advance(0.3);
  EXPECT_EQ(call("POST", query, "3").body, "ok");
  timeutil::advance(0.7);  // the poll's wait ends before the next ping is due, and empty
  EXPECT_EQ(second.get().body, "6");
  auto third = waiting_poll(query);
  timeutil::advance(0.3);
  EXPECT_EQ(third.get().body, "2");
  auto fourth = waiting_poll(query);
  timeutil::advance(0.6);  // this ping goes unanswered: the waiting poll gets the close packet
  EXPECT_EQ(fourth.get().body, "1");
  EXPECT_TRUE(eventually([&] { return disconnects_ == 1; }));
  EXPECT_EQ(call("GET", query).status, 400);
}

// A polling session that neither polls nor upgrades within the ping timeout, after its handshake
// or its last poll, is dropped.
TEST_F(SocketIoTest, SessionsThatStopPollingAreDropped) {
  timeutil::use_manual_clock(1.7e9);
  start(false, {.ping_interval = 1000ms, .ping_timeout = 500ms});
  std::string quiet = handshake();  // never polls
  std::string polled = open_polling();
  timeutil::advance(0.4);
  auto poll = waiting_poll(polled);
  timeutil::advance(0.2);
  EXPECT_TRUE(eventually([&] { return call("POST", quiet, "6").status == 400; }));
  EXPECT_EQ(channel_->session_count(), 1u);  // a waiting poll is no idleness
  timeutil::advance(0.4);
  EXPECT_EQ(poll.get().body, "2");
  EXPECT_EQ(call("POST", polled, "3").body, "ok");
  timeutil::advance(0.6);  // no poll since the last one ended
  EXPECT_TRUE(eventually([&] { return disconnects_ == 1; }));
  EXPECT_EQ(call("POST", polled, "6").status, 400);
  EXPECT_EQ(channel_->session_count(), 0u);
}

// A session's client connects first: a first Socket.IO packet of any other kind closes the
// session before its handler runs, and so does the connect timeout for a session whose client
// never connects; one that connected in time stays.
TEST_F(SocketIoTest, ASessionWhoseClientDoesNotConnectFirstIsClosed) {
  timeutil::use_manual_clock(1.7e9);
  start(false, {.ping_interval = 60s, .ping_timeout = 60s});
  for (const char* packet : {R"(42["echo",1])", R"(421["echo",1])", "41", "431[]"}) {
    std::string query = handshake();
    EXPECT_EQ(call("POST", query, packet).body, "ok") << packet;
    httpclient::Response next = call("GET", query);
    EXPECT_TRUE(next.status == 400 || next.body == "1") << packet << ": " << next.body;
    EXPECT_EQ(call("GET", query).body, R"({"code":1,"message":"Session ID unknown"})") << packet;
  }
  EXPECT_EQ(channel_->session_count(), 0u);

  std::string joined = open_polling();
  std::string quiet = handshake();
  auto poll = waiting_poll(quiet);
  timeutil::advance(44.5);
  // A few beats of the heartbeat go by: the poll still waits.
  EXPECT_EQ(poll.wait_for(750ms), std::future_status::timeout);
  timeutil::advance(1.0);
  EXPECT_EQ(poll.get().body, "1");
  EXPECT_EQ(call("POST", quiet, "40").status, 400);
  EXPECT_EQ(channel_->session_count(), 1u);
  EXPECT_EQ(call("POST", joined, R"(421["echo",2])").body, "ok");
  EXPECT_TRUE(call("GET", joined).body.starts_with("431[{\"sid\":"));
  EXPECT_EQ(disconnects_, 0);  // no client connected on the closed sessions
}

}  // namespace
}  // namespace tarvo::http
