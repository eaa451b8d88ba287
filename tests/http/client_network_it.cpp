// The per-address share of connections counts an IPv6 client by its /64, in a network namespace
// of the test's own (made with unshare(CLONE_NEWNET), which needs root; skipped elsewhere) where
// every address of 2001:db8:1::/48 is local.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"

namespace tarvo::http {
namespace {

// A connection from `source` to [::1]:port that has sent the first line of a request and holds;
// -1 when none came about.
int held_connection(const std::string& source, int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(port));
  to.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string line = "GET / HTTP/1.1\r\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  return fd;
}

bool closed_by_server(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int closed(const std::vector<int>& fds) {
  int count = 0;
  for (int fd : fds) count += closed_by_server(fd) ? 1 : 0;
  return count;
}

class ClientNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_netns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_netns_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no private network namespace can be made here (needs root)";
    }
    in_private_ = true;
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          std::vector<std::string>{"ip", "-6", "route", "add", "local", "2001:db8:1::/48", "dev",
                                   "lo"}}) {
      proc::Result r = proc::run(argv);
      if (!r.ok()) GTEST_SKIP() << argv.front() << ": " << r.err;
    }
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    if (server_) server_->stop();
    server_.reset();
    if (in_private_) ::setns(host_netns_, CLONE_NEWNET);
    if (host_netns_ >= 0) ::close(host_netns_);
  }

  std::vector<int> open_from(const std::string& prefix, int count) {
    std::vector<int> out;
    for (int i = 1; i <= count; ++i) {
      char address[64];
      std::snprintf(address, sizeof address, "%s%x", prefix.c_str(), i * 0x1111);
      int fd = held_connection(address, server_->port());
      EXPECT_GE(fd, 0) << address;
      if (fd >= 0) {
        out.push_back(fd);
        fds_.push_back(fd);
      }
    }
    return out;
  }

  int host_netns_ = -1;
  bool in_private_ = false;
  std::unique_ptr<Server> server_;
  std::vector<int> fds_;
};

// Twelve connections from twelve addresses of one /64 share the four of one client: the oldest
// eight make room. Four from the next /64 keep theirs.
TEST_F(ClientNetworkTest, AnIpv6ClientHoldsTheShareOfItsSlash64) {
  ServerOptions options;
  options.address = "::";
  options.max_connections_per_address = 4;
  options.header_timeout = std::chrono::seconds(60);  // the held heads stay
  server_ = std::make_unique<Server>(options, [](Request&) { return Response("hi"); });
  server_->start();
  std::vector<int> one = open_from("2001:db8:1:2::", 12);
  ASSERT_EQ(one.size(), 12u);
  EXPECT_TRUE(tarvo::testing::eventually([&] { return closed(one) == 8; })) << closed(one);
  std::vector<int> next = open_from("2001:db8:1:3::", 4);
  ASSERT_EQ(next.size(), 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(closed(next), 0);
  EXPECT_EQ(closed(one), 8);
}

}  // namespace
}  // namespace tarvo::http
