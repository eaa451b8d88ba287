/*
 * Binds the probe address into a callable that, for a user and an inbound tag, returns the
 * sing-box endpoint entries for the link builder.
 */
#include "subscription/inbound_endpoints.hpp"

#include <utility>

namespace tarvo::subscription {

InboundAddresses singbox_inbound_addresses(std::string server_ip_probe_address) {
  return [probe = std::move(server_ip_probe_address)](db::UnitOfWork& uow, const core::User& user,
                                                      const std::string& inbound_tag) {
    return get_singbox_inbound_server_list(uow, user, inbound_tag, probe);
  };
}

}  // namespace tarvo::subscription
