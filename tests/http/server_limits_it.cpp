// What a hostile client can send the server: over-long fields and trailers, folded lines,
// framings HTTP/1.0 does not have, bodies that trickle in. Each answers (or drops) its own
// connection, and the server goes on serving everyone else.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server_fixture.hpp"
#include "support/eventually.hpp"
#include "support/slow_flood.hpp"

namespace tarvo::http {
namespace {

namespace asio = boost::asio;

std::string repeated(std::size_t n) {
  return std::string(n, 'a');
}

TEST_F(ServerTest, HeadAndTrailerLimitsAnswerTheirConnectionOnly) {
  router_.add({"GET", "POST"}, "/echo", "echo",
              [](Request& r) { return Response(std::string(r.data())); });
  start();
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_trailers;
  while (many_trailers.size() < 200000) many_trailers += "X-T: " + repeated(1000) + "\r\n";
  struct Case {
    std::string what;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"a trailer field of 70 000 bytes", chunked + "0\r\nX: " + repeated(70000) + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"a trailer section over its limit", chunked + "0\r\nX: " + repeated(20000) + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"trailers beyond the read buffer", chunked + "0\r\n" + many_trailers + "\r\n",
       "HTTP/1.1 431 "},
      {"a head field of 70 000 bytes",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX: " + repeated(70000) + "\r\n\r\n", "HTTP/1.1 431 "},
      {"chunked on HTTP/1.0",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a folded Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a folded field", "GET /echo HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", "HTTP/1.1 400 "},
      {"a folded field with an empty first line",
       "GET /echo HTTP/1.1\r\nHost: x\r\nX-A:\r\n b\r\n\r\n", "HTTP/1.1 400 "},
      {"a small trailer", chunked + "3\r\nabc\r\n0\r\nX-T: 1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    std::string got = exchange(server_->port(), c.request);
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.what << ": " << got.substr(0, 200);
    EXPECT_EQ(client_.get(url("/echo")).status, 200) << "after " << c.what;
  }
}

// A body must come at the least rate after its grace time, however steadily its bytes trickle
// in; a body at a fair pace is read whole.
// A rule that takes more than the App's default has its own answer to a body beyond its limit,
// announced or chunked, up to and beyond the server's own limit; the body is never read.
TEST_F(ServerTest, ARuleAnswersABodyOverItsLimitInItsOwnForm) {
  Rule upload;
  upload.methods = {"POST"};
  upload.rule = "/upload";
  upload.endpoint = "upload";
  upload.handler = [](Request& r) { return Response(std::to_string(r.data().size())); };
  upload.max_body = 8192;
  upload.too_large = [](Request&) {
    return Response::json({{"success", false}, {"message", "too large"}}, 413);
  };
  router_.add(std::move(upload));
  router_.add({"POST"}, "/form", "form",
              [](Request& r) { return Response(std::to_string(r.data().size())); });
  app_.set_max_body(1024);
  ServerOptions options;
  options.max_body = 65536;
  options.admit = [this](Request& r) { return app_.admit(r); };
  start(options);
  EXPECT_EQ(post("/upload", repeated(8192), "application/octet-stream").body, "8192");
  EXPECT_EQ(post("/form", repeated(1025), "application/octet-stream").status, 413);
  const std::string json = "{\"message\":\"too large\",\"success\":false}";
  for (const std::string& request :
       {std::string("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 8193\r\n\r\nab"),
        std::string("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\nab"),
        std::string("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 9999999999\r\n\r\n"),
        "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2001\r\n" +
            repeated(8193) + "\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(request.substr(0, 80));
    const std::string got = exchange(server_->port(), request);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + json + "\n")) << got;
  }
  // The other rules keep the server's own answer.
  const std::string other =
      exchange(server_->port(), "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 413 ")) << other;
  EXPECT_EQ(other.find(json), std::string::npos) << other;
}

TEST_F(ServerTest, ABodyBehindTheLeastRateIsDropped) {
  router_.add({"POST"}, "/echo", "echo",
              [](Request& r) { return Response(std::to_string(r.data().size())); });
  ServerOptions options;
  options.body_grace = std::chrono::milliseconds(300);
  options.min_body_rate = 4096;
  start(options);
  auto connect = [this](asio::io_context& io) {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    asio::write(socket, asio::buffer(std::string("POST /echo HTTP/1.1\r\nHost: x\r\n"
                                                 "Connection: close\r\n"
                                                 "Content-Length: 100000\r\n\r\n")));
    return socket;
  };
  asio::io_context io;
  // One byte every 50 ms: dropped soon after the grace time.
  auto trickle = connect(io);
  auto began = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  while (!ec && std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) {
    asio::write(trickle, asio::buffer(std::string("x")), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ec);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  // 10 000 bytes every 20 ms: well above the least rate, answered.
  auto steady = connect(io);
  for (int i = 0; i < 10; ++i) {
    asio::write(steady, asio::buffer(repeated(10000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string reply;
  asio::read(steady, asio::dynamic_buffer(reply), ec);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n100000")) << reply;
}

// Slow heads, and slow bodies, from many addresses, more than the connection cap holds: every
// address gets its share only, the requests furthest behind make room, and other clients are
// answered at once.
TEST_F(ServerTest, SlowFloodsLeaveOtherClientsAnswered) {
  router_.add({"GET", "POST"}, "/ping", "ping", [](Request&) { return Response("pong"); });
  ServerOptions options;
  options.max_connections = 200;
  options.max_connections_per_address = 16;
  options.uncapped = from_proxy;
  struct Flood {
    const char* what;
    int second_octet;
    std::string first_bytes;
  };
  for (const Flood& f : {
           Flood{"head", 71, "GET / HTTP/1.1\r\n"},
           Flood{"body", 74, "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx"},
       }) {
    server_.reset();
    start(options);
    tarvo::testing::SlowHeaderFlood flood("127.0.0.1", server_->port(), f.second_octet, 40, 24,
                                          f.first_bytes);
    ASSERT_GT(flood.opened(), 900) << f.what;
    // Beyond its share each address's oldest make room for its newer; more go for the cap.
    EXPECT_TRUE(tarvo::testing::eventually([&] { return flood.closed_by_server() > 40 * 8; }))
        << f.what << ": " << flood.closed_by_server();
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 5; ++i) {
      httpclient::Request probe;
      probe.url = url("/ping");
      probe.connect_timeout = std::chrono::seconds(5);
      probe.read_timeout = std::chrono::seconds(5);
      auto began = std::chrono::steady_clock::now();
      auto reply = httpclient::Client().send(probe);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - began);
      slowest = std::max(slowest, took);
      EXPECT_EQ(reply.body, "pong") << f.what << ": " << reply.error_text;
      // Within half of the head's 5 s limit, the first time-out that could make room: on a busy
      // machine an answer takes a second or more, one that waited for the flood takes longer.
      EXPECT_LT(took, std::chrono::milliseconds(2500)) << f.what;
    }
    std::printf("slow-%s flood of %d connections: slowest answer %lld ms\n", f.what, flood.opened(),
                static_cast<long long>(slowest.count()));
  }
}

// An address whose share is held by answers that wait on their handler (a live channel's
// polls) still has its share for its other requests, up to as many waiting answers again as
// the share: none of the waiting ones is closed for a newcomer, and past that the waiting ones
// count like any other.
TEST_F(ServerTest, AnswersThatWaitLeaveTheirAddressItsShare) {
  WaitingAnswers waiting;
  waiting.route(router_, "/wait");
  router_.add({"GET"}, "/now", "now", [](Request&) { return Response("now"); });
  ServerOptions options;
  options.max_connections_per_address = 4;
  start(options);
  std::vector<std::future<httpclient::Response>> polls;
  auto poll = [&] {
    polls.push_back(std::async(std::launch::async, [this] {
      httpclient::Request request;
      request.url = url("/wait");
      request.read_timeout = std::chrono::seconds(20);
      return httpclient::Client().send(request);
    }));
  };
  for (int i = 0; i < 4; ++i) poll();
  ASSERT_TRUE(waiting.waiting(4));
  // Four idle kept-alive connections beside the four waits, then newcomers: the idle ones make
  // room, and every newcomer is answered.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> kept;
  for (int i = 0; i < 4; ++i) {
    kept.emplace_back(io);
    kept.back().connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    asio::write(kept.back(), asio::buffer(std::string("GET /now HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string got;
    asio::read_until(kept.back(), asio::dynamic_buffer(got), "now");
  }
  for (int i = 0; i < 6; ++i) {
    auto reply = httpclient::Client().get(url("/now"));
    EXPECT_EQ(reply.body, "now") << i << ": " << reply.error_text;
  }
  // Four more waits are let in; the share is then held by waits alone, and a newcomer finds
  // nothing that can make room.
  for (int i = 0; i < 4; ++i) poll();
  ASSERT_TRUE(waiting.waiting(8));
  EXPECT_NE(httpclient::Client().get(url("/now")).status, 200);
  // Not one wait was closed: each gets its answer.
  waiting.answer([](std::size_t) { return Response("answered"); });
  for (auto& p : polls) EXPECT_EQ(p.get().body, "answered");
}

}  // namespace
}  // namespace tarvo::http
