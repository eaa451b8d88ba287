#include "subscription/server_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/route_address.hpp"
#include "protocols/openvpn/server_settings.hpp"

namespace tarvo::subscription {
namespace {

std::string outbound_address(const std::string& probe_address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, probe_address.c_str(), &v4) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + probe_address);
  }
  return route::local_address_to(probe_address);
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
