#include "base/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/deadline.hpp"

namespace tarvo::tcp {
namespace {

// A listening socket on a loopback address; the test accepts by hand.
class Listener {
 public:
  explicit Listener(const char* host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(TcpTest, ExchangeAndPeerClose) {
  Listener listener("127.0.90.60", 7600);
  ASSERT_TRUE(listener.ok());
  Connection conn = Connection::open("127.0.90.60", 7600, 2, 2);
  int peer = listener.accept();
  ::send(peer, "hello", 5, 0);
  EXPECT_EQ(conn.receive(3), "hel");  // at most max_bytes
  EXPECT_EQ(conn.receive(100), "lo");
  conn.send_all("ping\n");
  char buf[16] = {};
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "ping\n");
  ::close(peer);
  EXPECT_EQ(conn.receive(100), "");  // closed by the peer
}

TEST(TcpTest, FailuresAreWordedAsTheSocketLayerWordsThem) {
  EXPECT_EQ(failure([] { Connection::open("127.0.90.61", 7600, 2, 2); }),
            "[Errno 111] Connection refused");
  Listener listener("127.0.90.61", 7601);
  ASSERT_TRUE(listener.ok());
  Connection conn = Connection::open("127.0.90.61", 7601, 2, 0.2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure([&] { conn.receive(10); }), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  int peer = listener.accept();
  struct linger reset {
    1, 0
  };
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(peer);  // a reset
  EXPECT_EQ(failure([&] { conn.receive(10); }), "[Errno 104] Connection reset by peer");
}

TEST(TcpTest, TheThreadDeadlineCutsTheIoTimeOutShort) {
  using namespace std::chrono_literals;
  Listener listener("127.0.90.62", 7602);
  ASSERT_TRUE(listener.ok());
  Connection conn = Connection::open("127.0.90.62", 7602, 2, 30);
  {
    deadline::Scope scope(200ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { conn.receive(10); }), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
  }
  {
    deadline::Scope scope(30s);
    std::shared_ptr<deadline::State> state = scope.state();
    std::thread stopper([state] {
      std::this_thread::sleep_for(150ms);
      state->stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { conn.receive(10); }), "timed out");
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Once it has passed, not even a connect is tried.
    EXPECT_EQ(failure([] { Connection::open("127.0.90.62", 7602, 30, 30); }), "timed out");
  }
  // Without a scope the io time-out is the connection's own again.
  int peer = listener.accept();
  std::thread late([peer] {
    std::this_thread::sleep_for(300ms);
    ::send(peer, "x", 1, 0);
  });
  EXPECT_EQ(conn.receive(10), "x");
  late.join();
  ::close(peer);
}

}  // namespace
}  // namespace tarvo::tcp
