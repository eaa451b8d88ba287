#include "subscription/server_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "protocols/openvpn/server_settings.hpp"

namespace tarvo::subscription {
namespace {

std::string outbound_address(const std::string& probe_address) {
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(80);
  if (::inet_pton(AF_INET, probe_address.c_str(), &probe.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + probe_address);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  int failed = ::connect(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof(probe)) != 0 ||
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0;
  int error = errno;
  ::close(fd);
  if (failed) throw std::system_error(error, std::generic_category(), "connect");
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
  return text;
}

}  // namespace

std::string get_current_server_ip(const std::string& probe_address) {
  try {
    return outbound_address(probe_address);
  } catch (const std::exception& e) {
    log::console(std::string("Error detecting server IP: ") + e.what());
    return "127.0.0.1";
  }
}

std::string main_server_host(const std::string& probe_address) {
  std::string domain = openvpn::get_current_domain();
  if (pytext::strip(domain).empty() || domain == "localhost") {
    return get_current_server_ip(probe_address);
  }
  return domain;
}

}  // namespace tarvo::subscription
