/*
 * Parses the text as IPv4 first and IPv6 second into one shared sockaddr_storage, connects a
 * datagram socket to it, and turns the local end that getsockname() reports back into text.
 */
#include "base/route_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tarvo::route {

std::string local_address_to(const std::string& address) {
  sockaddr_storage peer{};
  socklen_t peer_length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(80);
    peer_length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(80);
    peer_length = sizeof(sockaddr_in6);
  } else {
    throw std::invalid_argument("not an IP address: " + address);
  }
  int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  // The || skips getsockname() when connect() fails, so errno belongs to the call that failed.
  int failed = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), peer_length) != 0 ||
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0;
  // Kept before close(), which may overwrite errno; it has a meaning only when `failed` is set.
  int error = errno;
  ::close(fd);
  if (failed) throw std::system_error(error, std::generic_category(), "connect");
  char text[INET6_ADDRSTRLEN] = {};
  // The address lies at a different offset in sockaddr_in and sockaddr_in6, so the family picks
  // the field.
  const void* bytes =
      local.ss_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
  ::inet_ntop(local.ss_family, bytes, text, sizeof(text));
  return text;
}

}  // namespace tarvo::route
