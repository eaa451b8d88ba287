#include "protocols/openvpn/port_instances.hpp"

#include <stdexcept>

#include "base/pytext.hpp"
#include "db/model.hpp"

namespace tarvo::openvpn {

int64_t management_port_for(int64_t public_port, std::string_view protocol) {
  return public_port + (pytext::lower(protocol) == "tcp" ? 20000 : 10000);
}

std::string node_server_id(int64_t node_id) {
  return NODE_SERVER_PREFIX + std::to_string(node_id);
}

std::string node_server_name(const core::Node& node) {
  return "Node: " + node.name;
}

std::optional<int64_t> server_node_id(const std::string& identifier) {
  if (!identifier.starts_with(NODE_SERVER_PREFIX)) return std::nullopt;
  std::string_view rest = std::string_view(identifier).substr(5);
  std::string_view field = rest.substr(0, rest.find('_'));
  std::optional<int64_t> id = pytext::to_int(field);
  if (!id) {
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                pytext::repr_str(field));
  }
  return id;
}

std::vector<PortAssignment> port_assignments(db::UnitOfWork& uow) {
  std::vector<PortAssignment> out;
  for (const db::Row& row :
       db::query(uow,
                 "SELECT a.port_id, a.server_identifier, p.public_port, p.protocol, p.display_name "
                 "FROM port_server_association a JOIN port_protocol p ON p.id = a.port_id "
                 "ORDER BY a.port_id, a.server_identifier")) {
    out.push_back({row.integer("port_id").value_or(0), row["server_identifier"].value_or(""),
                   row.integer("public_port").value_or(0), row["protocol"].value_or(""),
                   row["display_name"]});
  }
  return out;
}

std::optional<core::PortProtocol> find_port_instance(db::UnitOfWork& uow, int64_t public_port,
                                                     const std::string& protocol) {
  return core::port_protocols().first(uow, "WHERE public_port = :port AND protocol = :proto",
                                      {{"port", public_port}, {"proto", protocol}});
}

}  // namespace tarvo::openvpn
