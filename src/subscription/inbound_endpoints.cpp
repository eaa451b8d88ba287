#include "subscription/inbound_endpoints.hpp"

#include <utility>

namespace tarvo::subscription {

InboundAddresses singbox_inbound_addresses(std::string server_ip_probe_address) {
  return [probe = std::move(server_ip_probe_address)](db::UnitOfWork& uow, const core::User& user,
                                                      const std::string& inbound_tag) {
    std::vector<std::string> addresses;
    for (const pyjson::Json& entry :
         get_singbox_inbound_server_list(uow, user, inbound_tag, probe)) {
      addresses.push_back(entry.at("address").get<std::string>());
    }
    return addresses;
  };
}

}  // namespace tarvo::subscription
