#include "protocols/openvpn/endpoint_domain.hpp"

#include <arpa/inet.h>

#include <exception>
#include <stdexcept>
#include <string_view>

#include "base/pytext.hpp"
#include "protocols/openvpn/main_port.hpp"
#include "protocols/openvpn/main_service.hpp"
#include "protocols/openvpn/server_settings.hpp"

namespace tarvo::openvpn {

void point_endpoint_at(const std::string& host) {
  const std::string port = get_current_openvpn_port();
  // Nothing changes for a host or port that would break the remote lines.
  require_remote_host(host, port);
  pin_listen_address();
  auto point = [&](const std::string& path) {
    rewrite_existing(path, [&](std::string_view text) {
      if (!pytext::is_utf8(text)) throw std::runtime_error(path + ": the text is not UTF-8");
      return rewrite_remote_lines(pytext::universal_newlines(text), host, port);
    });
  };
  point(CLIENT_COMMON);
  for (const std::string& path : stored_profile_paths()) point(path);
}

std::pair<bool, std::string> update_domain_in_files(const std::string& new_domain) {
  try {
    point_endpoint_at(new_domain);
    return {true, "Domain updated successfully"};
  } catch (const std::exception& e) {
    return {false, std::string("Error updating domain: ") + e.what()};
  }
}

std::pair<bool, std::string> update_server_ip_in_files(const std::string& new_ip) {
  const std::string failure = "Error updating server IP: ";
  in_addr parsed{};
  if (new_ip.find('\0') != std::string::npos ||
      ::inet_pton(AF_INET, new_ip.c_str(), &parsed) != 1) {
    return {false, failure + pytext::repr_str(new_ip) + " is not an IPv4 address"};
  }
  try {
    point_endpoint_at(new_ip);
    return {true, "Server IP updated successfully"};
  } catch (const std::exception& e) {
    return {false, failure + e.what()};
  }
}

}  // namespace tarvo::openvpn
