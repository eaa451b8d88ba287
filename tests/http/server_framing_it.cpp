// How the server reads the framing of a request: whatever pieces its bytes arrive in, and what
// a request line and a Host field must be.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "server_fixture.hpp"
#include "support/eventually.hpp"

namespace tarvo::http {
namespace {

namespace asio = boost::asio;

// The bytes that wait in the receive queue of the server's end of a loopback connection
// (local port `server`, peer port `client`), unread by the server; none when that end is gone.
long unread_by_server(std::uint16_t server, std::uint16_t client) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto port = [](const std::string& address) {
      return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (port(local) != server || port(remote) != client) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return 0;
}

// Writes `text` one byte at a time, each once the server has read the one before, and reads
// the answer until the server closes.
std::string trickle(std::uint16_t port, const std::string& text) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  const std::uint16_t own = socket.local_endpoint().port();
  for (char byte : text) {
    asio::write(socket, asio::buffer(&byte, 1));
    EXPECT_TRUE(testing::eventually([&] { return unread_by_server(port, own) == 0; }));
  }
  std::string got;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(got), ec);
  return got;
}

TEST_F(ServerTest, RequestsWhoseBytesArriveOneAtATime) {
  router_.add({"POST"}, "/echo", "echo",
              [](Request& r) { return Response(std::string(r.data())); });
  // A byte at a time, each once the server has read the one before, takes a second or more on a
  // busy machine: the head's and the body's time limits (not what is checked here) are far off.
  ServerOptions options;
  options.header_timeout = std::chrono::minutes(2);
  options.body_grace = std::chrono::minutes(2);
  start(options);
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (const Case& c : {
           Case{"an empty chunked body with a trailer", chunked + "0\r\nX-After: t\r\n\r\n", ""},
           Case{"an empty chunked body", chunked + "0\r\n\r\n", ""},
           Case{"chunks and a trailer",
                chunked + "3;x=1\r\nabc\r\n1\r\nd\r\n0\r\nX-After: t\r\n\r\n", "abcd"},
           Case{"a body of a stated length",
                "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n"
                "\r\nabc",
                "abc"},
       }) {
    SCOPED_TRACE(c.name);
    std::string got = trickle(server_->port(), c.request);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got;
  }
}

// Many kept-alive connections on two socket loops at once, each sending requests pipelined and
// cut at random places (heads and bodies longer and shorter than what a first read takes, in
// pieces written apart): every answer holds its own request's path, field and body, byte for
// byte, so no two connections ever read into the same buffer.
TEST_F(ServerTest, ConnectionsReadingAtOnceEachGetTheirOwnBytes) {
  router_.add({"POST"}, "/echo/<path:at>", "echo", [](Request& r) {
    return Response(r.path + "|" + r.headers.value("X-Pad") + "|" + std::string(r.data()));
  });
  router_.add({"GET"}, "/get/<path:at>", "get",
              [](Request& r) { return Response(r.path + "|" + r.headers.value("X-Pad") + "|"); });
  ServerOptions options;
  options.io_threads = 2;
  start(options);
  constexpr int kConnections = 40;
  constexpr int kBatches = 6;
  std::atomic<int> answered{0};
  std::vector<std::string> failures(kConnections);
  auto run = [&](int n) {
    std::mt19937 random(static_cast<std::mt19937::result_type>(n));
    auto text = [&random](std::size_t size) {
      std::string out(size, 'a');
      for (char& c : out) c = static_cast<char>('a' + random() % 26);
      return out;
    };
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    socket.set_option(asio::ip::tcp::no_delay(true));
    std::string got;
    for (int batch = 0; batch < kBatches; ++batch) {
      std::string sent;
      std::vector<std::string> expected;
      const int requests = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < requests; ++i) {
        const std::string path =
            "/" + std::to_string(n) + "/" + std::to_string(batch) + "/" + std::to_string(i);
        const std::string pad = text(random() % 3 == 0 ? 1500 + random() % 2000 : random() % 40);
        const bool post = random() % 2 == 0;
        const std::string body = post ? text(random() % 3000) : "";
        sent += std::string(post ? "POST /echo" : "GET /get") + path +
                " HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n";
        if (post) sent += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        sent += "\r\n" + body;
        expected.push_back(std::string(post ? "/echo" : "/get") + path + "|" + pad + "|" + body);
      }
      // Written in up to four pieces, apart in time.
      std::vector<std::size_t> cuts{0, sent.size()};
      for (int i = 0; i < 3; ++i) cuts.push_back(random() % sent.size());
      std::sort(cuts.begin(), cuts.end());
      for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (cuts[i] == cuts[i + 1]) continue;
        asio::write(socket, asio::buffer(sent.data() + cuts[i], cuts[i + 1] - cuts[i]));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      }
      for (const std::string& want : expected) {
        boost::system::error_code ec;
        const std::size_t head =
            asio::read_until(socket, asio::dynamic_buffer(got), "\r\n\r\n", ec);
        if (ec) {
          failures[n] = "no answer: " + ec.message();
          return;
        }
        const std::string fields = got.substr(0, head);
        const std::size_t at = fields.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(fields.substr(at + 16));
        if (got.size() < head + length) {
          asio::read(socket, asio::dynamic_buffer(got),
                     asio::transfer_exactly(head + length - got.size()), ec);
        }
        const std::string body = got.substr(head, length);
        got.erase(0, head + length);
        if (!fields.starts_with("HTTP/1.1 200 ") || body != want) {
          failures[n] = "wanted " + want.substr(0, 60) + "..., got " + fields + body.substr(0, 60);
          return;
        }
        ++answered;
      }
    }
  };
  std::vector<std::thread> clients;
  for (int n = 0; n < kConnections; ++n) clients.emplace_back(run, n);
  for (std::thread& t : clients) t.join();
  for (int n = 0; n < kConnections; ++n) EXPECT_EQ(failures[n], "") << "connection " << n;
  EXPECT_GE(answered, kConnections * kBatches);
}

// A method is case-sensitive, and HTTP/1.1 names the host of a request in one Host field.
// Text answers far longer than a socket takes at once, to a client that asks for three on one
// connection and reads only after a pause and in small pieces: each arrives whole and in order,
// its bytes where they belong, and a short answer after them too.
TEST_F(ServerTest, LongAnswersToASlowReaderArriveWholeAndInOrder) {
  auto pattern = [](std::size_t size, char seed) {
    std::string out(size, ' ');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return out;
  };
  const std::string first = pattern(6 << 20, 1);
  const std::string second = pattern((3 << 20) + 17, 5);
  router_.add({"GET"}, "/long/<int:n>", "long", [first, second](Request& r) {
    return Response(r.path == "/long/1" ? first : r.path == "/long/2" ? second : "short");
  });
  start();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(8192));
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  asio::write(socket, asio::buffer(std::string("GET /long/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                               "GET /long/2 HTTP/1.1\r\nHost: x\r\n\r\n"
                                               "GET /long/3 HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string got;
  std::vector<char> piece(3000);
  for (const std::string* want : {&first, &second}) {
    const std::size_t head = asio::read_until(socket, asio::dynamic_buffer(got), "\r\n\r\n");
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 "));
    EXPECT_NE(got.substr(0, head).find("Content-Length: " + std::to_string(want->size())),
              std::string::npos);
    while (got.size() < head + want->size()) {
      got.append(piece.data(), socket.read_some(asio::buffer(piece)));
    }
    EXPECT_TRUE(got.compare(head, want->size(), *want) == 0);
    got.erase(0, head + want->size());
  }
  const std::size_t head = asio::read_until(socket, asio::dynamic_buffer(got), "\r\n\r\n");
  if (got.size() < head + 5) {
    asio::read(socket, asio::dynamic_buffer(got), asio::transfer_exactly(head + 5 - got.size()));
  }
  EXPECT_EQ(got.substr(head), "short");
}

TEST_F(ServerTest, LowerCaseMethodsAndMissingOrRepeatedHostsAreRefused) {
  std::atomic<int> handled{0};
  router_.add({"GET"}, "/who", "who", [&handled](Request&) {
    ++handled;
    return Response("me");
  });
  start();
  struct Case {
    const char* request;
    const char* status_line;
  };
  for (const Case& c : {
           Case{"get /who HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"Get /who HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"GET /who HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"GET /who HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"GET /who HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
       }) {
    SCOPED_TRACE(c.request);
    std::string got = exchange(server_->port(), c.request);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
  }
  EXPECT_EQ(handled, 0);
  // HTTP/1.0 may leave the Host out.
  EXPECT_TRUE(exchange(server_->port(), "GET /who HTTP/1.0\r\n\r\n").ends_with("\r\n\r\nme"));
}

// A Host that names no host (and so could not stand in a link) is refused before routing, in
// HTTP/1.0 as in 1.1; a host name, an IPv4 address and a bracketed IPv6 one, each with or
// without a port, are served.
TEST_F(ServerTest, HostFieldsThatNameNoHostAreRefused) {
  std::atomic<int> handled{0};
  router_.add({"GET"}, "/who", "who", [&handled](Request&) {
    ++handled;
    return Response("me");
  });
  start();
  for (const char* host : {"a b",
                           "a, b",
                           "a@b",
                           "a/b",
                           "a?b",
                           "a#b",
                           "a\\b",
                           "_a",
                           "-a",
                           "a-",
                           "a..b",
                           ".",
                           "",
                           ":80",
                           "a:",
                           "a:8o",
                           "a:80:80",
                           "a:123456",
                           "a:65536",
                           "1.2.3.4:-1",
                           "[::1",
                           "[::1]x",
                           "[::1]:",
                           "[zz::1]",
                           "[::1%25eth0]",
                           "::1",
                           "http://a",
                           "a\x01b",
                           "\xd9\x85.example"}) {
    for (const char* version : {"1.1", "1.0"}) {
      SCOPED_TRACE(std::string(host) + " over HTTP/" + version);
      std::string got =
          exchange(server_->port(), std::string("GET /who HTTP/") + version + "\r\nHost: " + host +
                                        "\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    }
  }
  EXPECT_EQ(handled, 0);
  for (const char* host : {"x", "panel.example.com", "Panel.Example.COM.", "a-b.c1", "my_panel.lan",
                           "127.0.0.1", "127.0.0.1:8443", "panel.example:80", "[::1]", "[::1]:8080",
                           "[2001:db8::a:b]:65535", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(host);
    std::string got = exchange(server_->port(), std::string("GET /who HTTP/1.1\r\nHost: ") + host +
                                                    "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.ends_with("\r\n\r\nme")) << got;
  }
}

}  // namespace
}  // namespace tarvo::http
