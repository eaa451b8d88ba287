#pragma once
// What a real-client test downloads through a tunnel: a source on every address of the network
// namespace it is made in, sending a fixed amount to whoever connects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarvo::testing {

// What the client downloads: far more than a session's own chatter in either direction.
inline constexpr int64_t kDownloadBytes = 3 * 1024 * 1024;

// A socket listening on a free port of every address of the namespace it is made in (the
// tunnels' own come and go with their daemons), its port in `port`; with a failure when it
// cannot listen (it is closed again then).
inline int listen_on_a_free_port(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    ADD_FAILURE() << "cannot listen for a traffic source";
    return fd;
  }
  port = ntohs(at.sin_port);
  return fd;
}

// Sends kDownloadBytes to each connection to its port, then closes it.
class TrafficSource {
 public:
  TrafficSource() {
    fd_ = listen_on_a_free_port(port_);
    if (port_ == 0) return;
    thread_ = std::thread([this] {
      const std::string block(64 * 1024, 'x');
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        for (int64_t left = kDownloadBytes; left > 0;) {
          ssize_t n = ::send(c, block.data(), std::min<int64_t>(left, block.size()), MSG_NOSIGNAL);
          if (n <= 0) break;
          left -= n;
        }
        ::close(c);
      }
    });
  }
  ~TrafficSource() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarvo::testing
