#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "socketio_fixture.hpp"
#include "support/eventually.hpp"
#include "support/heap_in_use.hpp"

namespace tarvo::http {
namespace {

using namespace socketio_tests;
using tarvo::testing::heap_in_use;

// The status of a GET sent from a socket bound to a given loopback address.
int status_from(const std::string& address, std::uint16_t port, const std::string& target,
                const std::string& fields = {}) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(address), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "Connection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  asio::streambuf reply;
  asio::read_until(socket, reply, "\r\n");
  std::string line(asio::buffers_begin(reply.data()), asio::buffers_end(reply.data()));
  return std::stoi(line.substr(9, 3));
}

// Every transport carries an event to its handler with the client's data and brings the
// handler's value back to the client's acknowledgement (an empty one from a handler without a
// value); the server's own event reaches the client, and the client's leaving is seen.
void expect_echoes(const Json& result, const std::string& transport, bool secure) {
  ASSERT_TRUE(result.contains("ack")) << result.dump();
  EXPECT_EQ(result["transport"], transport);
  EXPECT_EQ(result["greetings"], Json::array({"hi"}));
  const Json& ack = result["ack"];
  EXPECT_EQ(ack["sid"], result["id"]);
  EXPECT_EQ(ack["data"], (Json{{"n", 1}, {"text", "h\u00e9llo"}}));
  EXPECT_EQ(ack["who"], "prepared for 127.0.0.1");
  EXPECT_EQ(ack["secure"], secure);
  EXPECT_EQ(result["bare"], "none");
}

TEST_F(SocketIoTest, EventsAndAcksOverEveryTransport) {
  start();
  struct Case {
    std::string transports, ends_on;
  };
  int clients = 0;
  for (const Case& c : {Case{"websocket", "websocket"}, Case{"polling", "polling"},
                        Case{"polling,websocket", "websocket"}}) {
    SCOPED_TRACE(c.transports);
    Json result = scenario("echo", c.transports);
    expect_echoes(result, c.ends_on, false);
    ++clients;
    std::string sid = result.value("id", "");
    EXPECT_TRUE(eventually([&] { return disconnects_ == clients; }));
    EXPECT_TRUE(channel_->rooms_of(sid).empty());
  }
}

TEST_F(SocketIoTest, OverTls) {
  start(true);
  for (const std::string transports : {"websocket", "polling,websocket"}) {
    SCOPED_TRACE(transports);
    expect_echoes(scenario("echo", transports), "websocket", true);
  }
}

TEST_F(SocketIoTest, RoomEmitsFromAnotherThreadReachOnlyTheMembers) {
  start();
  std::vector<std::string> rooms_seen;
  std::thread emitter([&] {
    if (!eventually([&] { return channel_->room_size("ops") == 1; }, std::chrono::seconds(20)))
      return;
    {
      std::lock_guard lock(mutex_);
      rooms_seen = channel_->rooms_of(joined_);
    }
    channel_->emit("news", Json{{"n", 1}}, "ops");
    channel_->emit("news", Json{{"n", 2}}, "nobody");
    channel_->emit("done", nullptr);
  });
  Json result = scenario("rooms");
  emitter.join();
  ASSERT_TRUE(result.contains("seen")) << result.dump();
  EXPECT_EQ(result["seen"], Json::parse(R"([[{"n": 1}], []])"));
  std::string member = result["ids"][0];
  std::vector<std::string> expected{"ops", member};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rooms_seen, expected);
  EXPECT_EQ(joined_, member);
  // Leaving empties the room.
  EXPECT_TRUE(eventually([&] { return disconnects_ == 2; }));
  EXPECT_EQ(channel_->room_size("ops"), 0u);
  EXPECT_TRUE(channel_->rooms_of(member).empty());
}

TEST_F(SocketIoTest, StopEndsEveryConnection) {
  for (const std::string transports : {"websocket", "polling"}) {
    SCOPED_TRACE(transports);
    start();
    ready_ = 0;
    disconnects_ = 0;
    Json result;
    std::thread client([&] { result = scenario("held", transports); });
    EXPECT_TRUE(eventually([&] { return ready_ == 1; }, std::chrono::seconds(20)));
    channel_->stop();
    client.join();
    // A polling client between two polls learns of it from its next poll, which fails.
    std::string reason = result.value("reason", "");
    if (transports == "websocket" || reason != "transport error") {
      EXPECT_EQ(reason, "transport close") << result.dump();
    }
    EXPECT_EQ(disconnects_, 1);
    EXPECT_EQ(call("GET", "EIO=4&transport=polling").status, 503);
    http_->stop();
  }
}

TEST_F(SocketIoTest, OtherNamespacesAreRefused) {
  start();
  Json result = scenario("namespace");
  EXPECT_EQ(result["connected"], false);
  EXPECT_EQ(result["message"], "Invalid namespace");
}

TEST_F(SocketIoTest, BadRequestsAreAnsweredLikeTheReferenceServers) {
  start();
  struct Case {
    std::string method, query;
    int status;
    std::string body;
  };
  for (const Case& c : {
           Case{"GET", "EIO=4&transport=polling&sid=nope", 400,
                R"({"code":1,"message":"Session ID unknown"})"},
           Case{"POST", "EIO=4&transport=polling&sid=nope", 400,
                R"({"code":1,"message":"Session ID unknown"})"},
           Case{"GET", "EIO=4&transport=pigeon", 400,
                R"({"code":0,"message":"Transport unknown"})"},
           Case{"GET", "EIO=3&transport=polling", 400,
                R"({"code":5,"message":"Unsupported protocol version"})"},
           Case{"POST", "EIO=4&transport=polling", 400,
                R"({"code":2,"message":"Bad handshake method"})"},
           Case{"GET", "EIO=4&transport=websocket", 400, R"({"code":3,"message":"Bad request"})"},
       }) {
    auto response = call(c.method, c.query);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.query;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.query;
  }
  // Pages of other sites may not open a session; the panel's own pages may, also behind a
  // proxy that names the scheme and host the browser used.
  auto from = [](std::vector<std::pair<std::string, std::string>> fields) {
    httpclient::Headers headers;
    for (auto& [name, value] : fields) headers.add(name, value);
    return headers;
  };
  struct OriginCase {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  for (const OriginCase& c : {
           OriginCase{{{"Origin", "http://elsewhere.test"}}, 403},
           // A sandboxed page, when the channel serves none.
           OriginCase{{{"Origin", "null"}}, 403},
           OriginCase{{{"Origin", base_}}, 200},
           OriginCase{{{"Origin", "https://panel.test"},
                       {"X-Forwarded-Proto", "https"},
                       {"X-Forwarded-Host", "panel.test"}},
                      200},
           OriginCase{{{"Origin", "https://elsewhere.test"}, {"X-Forwarded-Proto", "https"}}, 403},
       }) {
    EXPECT_EQ(call("GET", "EIO=4&transport=polling", {}, from(c.headers)).status, c.status)
        << c.headers[0].second;
  }
  httpclient::Request other;
  other.url = base_ + "/socket.io";  // not under the channel's path
  EXPECT_EQ(client_.send(other).status, 404);
}

// Every answer of the channel carries the header fields it is given: errors, handshakes,
// posts and polls, those that waited for their packets too.
TEST_F(SocketIoTest, AnswersCarryTheGivenHeaderFields) {
  start(false, {.reply_headers = {{"X-Frame-Options", "SAMEORIGIN"}, {"X-Test", "given"}}});
  auto expect_fields = [](const httpclient::Response& r, const std::string& what) {
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "SAMEORIGIN") << what;
    EXPECT_EQ(r.headers.get("X-Test"), "given") << what;
  };
  expect_fields(call("GET", "EIO=3&transport=polling"), "refused handshake");
  expect_fields(call("GET", "EIO=4&transport=polling&sid=nope"), "unknown session");
  expect_fields(call("GET", kHandshake, {},
                     [] {
                       httpclient::Headers headers;
                       headers.add("Origin", "http://elsewhere.test");
                       return headers;
                     }()),
                "foreign origin");
  expect_fields(call("GET", kHandshake), "handshake");
  std::string query = open_polling();
  expect_fields(call("POST", query, "6"), "post");
  channel_->emit("tick", 1);
  auto ready = call("GET", query);
  EXPECT_EQ(ready.body, R"(42["tick",1])");
  expect_fields(ready, "poll answered at once");
  auto waited = waiting_poll(query);
  channel_->emit("tick", 2);
  auto later = waited.get();
  EXPECT_EQ(later.body, R"(42["tick",2])");
  expect_fields(later, "poll that waited");
}

// A page in an opaque origin may read every polling answer, also one that waited.
TEST_F(SocketIoTest, OpaqueOriginPagesReadPollsThatWaited) {
  start(false, {.opaque_origin_events = {"ready"}});
  httpclient::Headers sandboxed;
  sandboxed.add("Origin", "null");
  auto open = call("GET", kHandshake, {}, sandboxed);
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(open.headers.get("Access-Control-Allow-Origin"), "*");
  std::string query = std::string(kHandshake) +
                      "&sid=" + Json::parse(open.body.substr(1)).value("sid", std::string());
  EXPECT_EQ(call("POST", query, "40", sandboxed).body, "ok");
  // The connection answer, then the connect handler's greeting (in one poll or two).
  std::string got = call("GET", query, {}, sandboxed).body;
  if (got.find("greeting") == std::string::npos) got += call("GET", query, {}, sandboxed).body;
  EXPECT_TRUE(got.starts_with("40")) << got;
  auto waited = std::async(std::launch::async, [&] { return call("GET", query, {}, sandboxed); });
  ASSERT_TRUE(waiting(1));
  channel_->emit("tick", 1);
  auto later = waited.get();
  EXPECT_EQ(later.body, R"(42["tick",1])");
  EXPECT_EQ(later.headers.get("Access-Control-Allow-Origin"), "*");
}

// Data nested past the depth limit of every outside JSON, from a client without a login, is
// ignored like any unreadable packet: the session and the server go on answering.
// A packet that is not one of the protocol's ends its session, whatever its transport: over
// polling the next poll is refused (or the one that waited ends with the close), over WebSocket
// the server closes the connection; the channel goes on serving others.
TEST_F(SocketIoTest, AMalformedPacketClosesItsSession) {
  start();
  const std::size_t depth = 150000;
  const std::string nested =
      "42[\"echo\"," + std::string(depth, '[') + std::string(depth, ']') + "]";
  ASSERT_LT(nested.size(), channel_->max_payload());
  struct Case {
    std::string packet;
    bool engine_level;  // refused by the POST that carries it
  } cases[] = {
      {"abc", true},
      {"4abc", false},
      {"42{}", false},
      {"42abc[\"echo\"]", false},
      {"42\"x\"", false},
      {"42[]", false},
      {"41{}x", false},
      // A binary event that asks for an acknowledgement: its attachment is never read here.
      {"451-19[\"echo\",{\"_placeholder\":true,\"num\":0}]", false},
      {nested, false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.packet.substr(0, 40);
    std::string query = open_polling();
    httpclient::Response posted = call("POST", query, c.packet);
    if (c.engine_level) {
      EXPECT_EQ(posted.status, 400) << shown;
      EXPECT_EQ(posted.body, R"({"code":3,"message":"Bad request"})") << shown;
    } else {
      EXPECT_EQ(posted.body, "ok") << shown;
    }
    httpclient::Response next = call("GET", query);
    EXPECT_TRUE(next.status == 400 || next.body.ends_with("1")) << shown << ": " << next.body;
    EXPECT_EQ(call("GET", query).body, R"({"code":1,"message":"Session ID unknown"})") << shown;
  }
  // The same over WebSocket, and a binary frame, which only a binary event's attachment is.
  Json packets = Json::array({"binary:\x01\x02"});
  for (const Case& c : cases) {
    if (c.packet != nested) packets.push_back(c.packet);
  }
  auto result = proc::run(
      {TARVO_NODE, TARVO_SOCKETIO_SCRIPT, "raw", base_},
      {.env = {{"NODE_PATH", TARVO_SOCKETIO_NODE_PATH}, {"SCENARIO_PACKETS", packets.dump()}},
       .timeout = 60});
  ASSERT_TRUE(result.ok()) << result.out << result.err;
  Json closed = Json::parse(result.out, nullptr, false).value("closed", Json::object());
  for (const Json& packet : packets) {
    EXPECT_EQ(closed.value(packet.get<std::string>(), false), true) << packet.dump().substr(0, 40);
  }
  // Well-formed packets keep their session.
  std::string query = open_polling();
  EXPECT_EQ(call("POST", query, "421[\"echo\",[[1]]]").body, "ok");
  std::string got = call("GET", query).body;
  EXPECT_TRUE(got.starts_with("431[{\"sid\":")) << got;
}

// A client's close ends the poll that waits with a noop, as the protocol answers it; the
// session is gone.
TEST_F(SocketIoTest, AClientsCloseEndsItsWaitingPollWithANoop) {
  start();
  std::string query = open_polling();
  auto waiting_poll = poll_later(query);
  ASSERT_TRUE(waiting(1));
  EXPECT_EQ(call("POST", query, "1").body, "ok");
  EXPECT_EQ(waiting_poll.get().body, "6");
  EXPECT_EQ(call("GET", query).status, 400);
}

// More waiting polls than HTTP workers: other requests are still answered at once, and the
// polls get the packets that come later.
TEST_F(SocketIoTest, WaitingPollsHoldNoWorker) {
  start(false, {}, 2);
  std::vector<std::future<httpclient::Response>> polls;
  for (int i = 0; i < 6; ++i) polls.push_back(poll_later(open_polling()));
  ASSERT_TRUE(waiting(6));
  auto begin = std::chrono::steady_clock::now();
  httpclient::Request page;
  page.url = base_ + "/login";
  EXPECT_EQ(client_.send(page).status, 404);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  channel_->emit("tick", 1);
  for (auto& poll : polls) EXPECT_EQ(poll.get().body, R"(42["tick",1])");
  EXPECT_EQ(channel_->waiting_polls(), 0u);
}

// A poll whose client closes its connection while it waits (a page closed, a phone off the
// network): its wait ends then, not when the ping interval runs out, and the session may poll
// again. Over plain HTTP the client just closes; over TLS it sends its close alert first.
TEST_F(SocketIoTest, AWaitingPollWhoseClientLeavesEndsAtOnce) {
  namespace asio = boost::asio;
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "TLS" : "plain");
    start(secure, {.ping_interval = 60s});
    std::string query = open_polling();
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
    stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), http_->port()});
    if (secure) stream.handshake(asio::ssl::stream_base::client);
    std::string get = "GET /socket.io/?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (secure) {
      asio::write(stream, asio::buffer(get));
    } else {
      asio::write(stream.next_layer(), asio::buffer(get));
    }
    ASSERT_TRUE(waiting(1));
    if (secure) SSL_shutdown(stream.native_handle());  // the close alert, without its answer
    stream.lowest_layer().close();
    const auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(waiting(0));
    EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);
    // The session is there to poll again, and its next poll waits like the first one.
    auto again = waiting_poll(query);
    channel_->emit("tick", 1);
    EXPECT_EQ(again.get().body, R"(42["tick",1])");
    EXPECT_EQ(channel_->session_count(), 1u);
    channel_->stop();
    http_->stop();
  }
}

// Anonymous sessions are bounded per address and in all, every session in all.
TEST_F(SocketIoTest, HandshakesPastTheSessionBoundsAre503) {
  start(false,
        {.max_sessions = 5, .max_anonymous_sessions = 3, .max_anonymous_sessions_per_address = 2});
  std::uint16_t port = http_->port();
  std::string polling = "/socket.io/?" + std::string(kHandshake);
  std::string websocket =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Two anonymous sessions from one address, then none there, by either transport.
  std::string first = handshake();
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(handshake().empty());
  // Refused in the channel's own JSON form, which a client's library reads as "try again".
  auto refused = call("GET", kHandshake);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, R"({"code":3,"message":"Too many sessions"})");
  EXPECT_EQ(status_from("127.0.0.1", port, "/socket.io/?EIO=4&transport=websocket", websocket),
            503);
  // Another address has places of its own, up to the bound of anonymous sessions in all.
  EXPECT_EQ(status_from("127.0.0.2", port, polling), 200);
  EXPECT_EQ(status_from("127.0.0.3", port, polling), 503);
  // Signed-in clients are not held back by the anonymous ones, up to the bound in all.
  EXPECT_FALSE(handshake(signed_in()).empty());
  EXPECT_FALSE(handshake(signed_in()).empty());
  EXPECT_EQ(call("GET", kHandshake, {}, signed_in()).status, 503);
  // A closed session gives its place back.
  EXPECT_EQ(call("POST", first, "1").body, "ok");
  EXPECT_FALSE(handshake().empty());
}

// A flood of handshakes with large header fields: a session holds a small, fixed amount.
TEST_F(SocketIoTest, SessionsKeepLittleOfTheirOpeningRequest) {
  start(false, {.ping_timeout = 120s,
                .max_sessions = 5000,
                .max_anonymous_sessions = 5000,
                .max_anonymous_sessions_per_address = 5000});
  httpclient::Headers headers;
  headers.add("User-Agent", std::string(1000, 'u'));
  headers.add("Accept-Language", std::string(2000, 'l'));
  headers.add("Cookie", "elsewhere=" + std::string(3000, 'c'));
  auto flood = [&](int handshakes) {
    for (int i = 0; i < handshakes; ++i) ASSERT_FALSE(handshake(headers).empty());
  };
  flood(100);  // the server's and the client's own buffers and caches settle
  std::size_t before = heap_in_use();
  flood(1000);
  std::size_t after = heap_in_use();
  EXPECT_EQ(channel_->session_count(), 1100u);
  // About 2.6 KB each here, whatever the header fields; keeping them took 6 KB more.
  EXPECT_LT((after - before) / 1000, 4000u) << after - before;
}

TEST_F(SocketIoTest, AClientThatFallsBehindIsDroppedWithoutHoldingUpOthers) {
  start(false, {.max_queued = 4});
  std::string slow = open_polling();
  std::string quick = open_polling();
  std::string got;
  for (int i = 0; i < 3; ++i) {
    channel_->emit("tick", i);
    got += call("GET", quick).body + "|";
  }
  EXPECT_EQ(got, R"(42["tick",0]|42["tick",1]|42["tick",2]|)");
  EXPECT_EQ(disconnects_, 0);
  channel_->emit("tick", 3);
  channel_->emit("tick", 4);
  EXPECT_TRUE(eventually([&] { return disconnects_ == 1; }));
  EXPECT_EQ(call("GET", slow).status, 400);
  EXPECT_EQ(call("GET", quick).body,
            "42[\"tick\",3]\x1e"
            "42[\"tick\",4]");
  // Closing the session from the client.
  EXPECT_EQ(call("POST", quick, "1").body, "ok");
  EXPECT_TRUE(eventually([&] { return disconnects_ == 2; }));
}

}  // namespace
}  // namespace tarvo::http
