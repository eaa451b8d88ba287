// Stock Socket.IO clients on long polling, all from one address, on the server's and the
// channel's default shares of one address: every session the channel admits keeps its waiting
// poll and still sends, and a handshake past the channel's share is answered 503 in the
// channel's JSON form, never with a closed connection.
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "socketio_fixture.hpp"

namespace tarvo::http {
namespace {

using namespace socketio_tests;

// What a crowd of clients saw (crowd.js): clients started `stagger_ms` apart (0: all at once),
// on connections kept alive between requests or not.
Json crowd(const std::string& base, int clients, int seconds, int stagger_ms = 5,
           bool keep_alive = false) {
  std::vector<std::string> argv{TARVO_NODE,
                                TARVO_SOCKETIO_CROWD_SCRIPT,
                                base,
                                std::to_string(clients),
                                std::to_string(seconds),
                                std::to_string(stagger_ms)};
  if (keep_alive) argv.push_back("keep-alive");
  auto result = proc::run(argv, {.env = {{"NODE_PATH", TARVO_SOCKETIO_NODE_PATH}}, .timeout = 60});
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

// What the clients of kept.js saw: `clients` signed-in sessions from one address on two
// kept-alive polling connections each, and a newcomer's handshake (`mode`: upgrade or close).
Json kept(const std::string& base, int clients, const std::string& mode) {
  std::string cookie = "session=" + SessionCookie(kSecretKey).encode({{"logged_in", true}});
  auto result = proc::run(
      {TARVO_NODE, TARVO_SOCKETIO_KEPT_SCRIPT, base, std::to_string(clients), mode},
      {.env = {{"NODE_PATH", TARVO_SOCKETIO_NODE_PATH}, {"KEPT_COOKIE", cookie}}, .timeout = 90});
  EXPECT_TRUE(result.ok()) << result.out << result.err;
  Json out = Json::parse(result.out, nullptr, false);
  EXPECT_TRUE(out.is_object() && !out.contains("error")) << result.out << result.err;
  return out.is_object() ? out : Json::object();
}

// A connection is kept for a session only while the session polls. 64 sessions of one address
// that moved to the WebSocket leave their 128 polling connections idle, the address's whole
// share: the newcomer is served in the room the longest-idle of them makes, and every session
// still answers over its WebSocket. 128 polling sessions hold the share with their idle
// connections, so the newcomer is refused while they poll; once they have ended, it is served.
TEST_F(SocketIoTest, ConnectionsOfSessionsThatMovedToTheWebSocketOrEndedMakeRoom) {
  struct Case {
    const char* mode;
    int clients;
    Json expected;
  };
  const Case cases[] = {
      {"upgrade", 64, {{"upgraded", 64}, {"idle", 128}, {"newcomer", 200}, {"acks", 64}}},
      {"close",
       128,
       {{"connected", 128},
        {"open", 256},
        {"while_polling", 503},
        {"idle", 256},
        {"after_close", 200}}},
  };
  for (const Case& c : cases) {
    if (channel_) channel_->stop();
    if (http_) http_->stop();
    start(false, {.ping_interval = 20000ms, .ping_timeout = 20000ms});
    Json seen = kept(base_, c.clients, c.mode);
    std::cout << c.clients << " signed-in sessions of one address, " << c.mode << ": "
              << seen.dump() << "\n";
    SCOPED_TRACE(seen.dump());
    for (const auto& [key, value] : c.expected.items()) {
      EXPECT_EQ(seen.value(key, Json()), value) << key;
    }
  }
}

// The CPU time the process (the server, not the crowd's node) has spent so far.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// 200 clients from one address started in the same instant, each request on a connection of
// its own and on connections kept alive, and the same clients started 5 ms apart: at the
// address's share of connections the newcomer is the one refused, never a connection that
// carries a joined session's send or poll. No session that joined is lost, and the 128 the
// channel admits are the 128 connected at the end.
TEST_F(SocketIoTest, ABurstOfPollingClientsFromOneAddressLosesNoJoinedSession) {
  struct Crowd {
    const char* what;
    int stagger_ms;
    bool keep_alive;
  };
  for (const Crowd& c : {Crowd{"at once", 0, false}, Crowd{"at once, kept alive", 0, true},
                         Crowd{"5 ms apart", 5, false}}) {
    SCOPED_TRACE(c.what);
    if (channel_) channel_->stop();
    if (http_) http_->stop();
    start(false, {.ping_interval = 3000ms, .ping_timeout = 10000ms});
    const double cpu_before = process_cpu_seconds();
    Json figures = crowd(base_, 200, 15, c.stagger_ms, c.keep_alive);
    const double cpu = process_cpu_seconds() - cpu_before;
    std::cout << "200 polling clients from one address " << c.what << ": " << figures.dump()
              << "; the server's CPU " << cpu * 4 << " s a minute\n";
    SCOPED_TRACE(figures.dump());
    EXPECT_EQ(figures.value("lost", -1), 0);
    EXPECT_EQ(figures.value("connects", -1), 128);
    EXPECT_EQ(figures.value("connected", -1), 128);
    EXPECT_EQ(figures.value("other", -1), 0);
    EXPECT_EQ(figures.value("unanswered", -1), 0);
    EXPECT_GT(figures.value("refused", 0), 0);
    EXPECT_GT(figures.value("acks", 0), 128 * 4);
  }
}

}  // namespace
}  // namespace tarvo::http
