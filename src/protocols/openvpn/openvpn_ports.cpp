#include "protocols/openvpn/openvpn_ports.hpp"

#include <exception>

#include "core/model_servers.hpp"

namespace tarvo::openvpn {
namespace {

void add_extra_ports(db::Database& db, std::set<int>& ports) {
  db::UnitOfWork uow(db);
  for (int64_t id : core::port_servers().objects_on(uow, "main")) {
    std::optional<core::PortProtocol> port = core::port_protocols().get(uow, id);
    if (port && port->management_port != 0) ports.insert(port->management_port);
  }
}

}  // namespace

std::set<int> main_extra_management_ports(db::Database& db) {
  std::set<int> ports;
  add_extra_ports(db, ports);
  return ports;
}

std::set<int> main_management_ports(db::Database& db) {
  std::set<int> ports{MAIN_MANAGEMENT_PORT};
  try {
    add_extra_ports(db, ports);
  } catch (const std::exception&) {
    // The main console is still tried.
  }
  return ports;
}

}  // namespace tarvo::openvpn
