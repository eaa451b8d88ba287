#include "subscription/inbound_endpoints.hpp"

#include "subscription/subscription_links.hpp"

namespace tarvo::subscription {

std::vector<std::string> singbox_inbound_addresses(db::UnitOfWork& uow, const core::User& user,
                                                   const std::string& inbound_tag) {
  std::vector<std::string> addresses;
  for (const pyjson::Json& entry : get_singbox_inbound_server_list(uow, user, inbound_tag)) {
    addresses.push_back(entry.at("address").get<std::string>());
  }
  return addresses;
}

std::vector<std::string> get_user_singbox_subscription_links(db::UnitOfWork& uow,
                                                             core::User& user) {
  return get_user_singbox_subscription_links(uow, user, singbox_inbound_addresses);
}

}  // namespace tarvo::subscription
