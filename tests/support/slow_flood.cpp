#include "support/slow_flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tarvo::testing {
namespace {

sockaddr_in ipv4(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  return addr;
}

// A connection from `source` that has sent the request line; -1 when none came about.
int slow_connection(const sockaddr_in& source, const sockaddr_in& target,
                    const std::string& first_bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (errno != EINPROGRESS || ::poll(&ready, 1, 500) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
  return fd;
}

}  // namespace

SlowHeaderFlood::SlowHeaderFlood(const std::string& address, int port, int second_octet,
                                 int addresses, int per_address, const std::string& first_bytes) {
  sockaddr_in target = ipv4(address, port);
  for (int a = 1; a <= addresses; ++a) {
    std::string source_text = "127." + std::to_string(second_octet) + "." +
                              std::to_string(a / 256) + "." + std::to_string(a % 256);
    sockaddr_in source = ipv4(source_text, 0);
    for (int i = 0; i < per_address; ++i) {
      if (int fd = slow_connection(source, target, first_bytes); fd >= 0) fds_.push_back(fd);
    }
  }
}

SlowHeaderFlood::~SlowHeaderFlood() {
  for (int fd : fds_) ::close(fd);
}

void SlowHeaderFlood::send_all(const std::string& bytes) {
  for (int fd : fds_) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

int SlowHeaderFlood::closed_by_server() const {
  int closed = 0;
  for (int fd : fds_) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
  }
  return closed;
}

}  // namespace tarvo::testing
