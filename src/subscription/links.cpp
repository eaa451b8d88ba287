/*
 * Turns a user's allowed inbound tags into sing-box share links. The subscription call decodes the
 * tags, has the credentials stored, then looks up each tag's active inbound and asks the supplied
 * callable for its endpoints. Each entry passes through entry_share_link to user_share_link, which
 * picks credential, remark, host and port. Failures are contained in two layers: a refused value
 * costs one link, another exception costs the rest of that tag.
 */
#include "subscription/links.hpp"

#include <exception>
#include <optional>
#include <stdexcept>

#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "subscription/server_list_entries.hpp"
#include "subscription/share_links.hpp"
#include "users/singbox_credentials.hpp"

namespace tarvo::subscription {
namespace {

// "host:port" split at the last colon; an empty host keeps the whole address, a missing or
// empty port is the inbound's own.
std::pair<std::string, std::string> host_and_port(const std::string& address, int listen_port) {
  // Splitting at the last colon keeps colons inside the host: "[::1]:443" gives "[::1]" and "443".
  // With ":443" the host part is empty, so the host becomes ":443" while the port stays "443".
  const size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.empty()) host = address;
  if (port.empty()) port = std::to_string(listen_port);
  return {host, port};
}

void add_inbound_links(db::UnitOfWork& uow, const core::User& user, const std::string& tag,
                       const InboundAddresses& addresses, std::vector<std::string>& links) {
  std::optional<core::SingboxInbound> inbound = core::singbox_inbounds().first(
      uow, "WHERE tag = :t AND is_active = :a", {{"t", tag}, {"a", true}});
  // A tag with no active inbound adds nothing and raises nothing, so a stale tag in the user's
  // list goes by without a log entry.
  if (!inbound) return;
  for (const pyjson::Json& entry : addresses(uow, user, tag)) {
    if (std::optional<std::string> link = entry_share_link(*inbound, user, tag, entry)) {
      links.push_back(std::move(*link));
    }
  }
}

}  // namespace

namespace {

std::vector<std::string> text_items(const pyjson::Json& list) {
  std::vector<std::string> names;
  for (const pyjson::Json& item : list) {
    if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return names;
}

}  // namespace

std::vector<std::string> stored_name_list(const core::StoredPlace& at,
                                          const std::optional<std::string>& stored) {
  return text_items(core::stored_list(at, stored));
}

std::vector<std::string> stored_text_list(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return {};
  try {
    const pyjson::Json list = pyjson::loads(*stored);
    // Iterating a JSON object would visit its values, so the array check keeps them from being
    // taken for names.
    if (list.is_array()) return text_items(list);
  } catch (const pyjson::ParseError&) {
  }
  return {};
}

std::string user_share_link(const core::SingboxInbound& inbound, const core::User& user,
                            const std::string& tag, const std::string& address,
                            std::string endpoint_row) {
  const bool by_uuid = inbound.type == "vless" || inbound.type == "vmess";
  // A credential the user lacks becomes empty text here, which is why the subscription call stores
  // credentials first.
  const std::string credential = (by_uuid ? user.singbox_uuid : user.singbox_password).value_or("");
  // An empty display_name counts as unset: user "u1" with tag "in1" then gets the remark "u1-in1".
  const std::string label = inbound.display_name.value_or("");
  const std::string remark = user.username + "-" + (label.empty() ? tag : label);
  auto [host, port] = host_and_port(address, inbound.listen_port);
  return build_share_link(inbound, credential, host, port, remark,
                          user_link_rows(inbound, user.username, std::move(endpoint_row)));
}

std::optional<std::string> entry_share_link(const core::SingboxInbound& inbound,
                                            const core::User& user, const std::string& tag,
                                            const pyjson::Json& entry) {
  try {
    // Only FieldRefused becomes a missing link. An entry without a text "address" throws another
    // exception, which leaves this function and, in the subscription call, ends the tag.
    return user_share_link(inbound, user, tag, entry.at("address").get<std::string>(),
                           server_list_entry_row(entry));
  } catch (const line_text::FieldRefused& e) {
    log::error("The {} link of {} is left out: {}", log::shown(tag), log::shown(user.username),
               e.what());
    return std::nullopt;
  }
}

std::vector<std::string> get_user_singbox_subscription_links(db::UnitOfWork& uow, core::User& user,
                                                             const InboundAddresses& addresses) {
  std::vector<std::string> links;
  if (!user.enable_singbox) return links;
  const std::vector<std::string> tags = stored_text_list(user.allowed_singbox_inbounds);
  if (tags.empty()) return links;
  // Must come before the loop, since the links read the uuid and password from this same user
  // object.
  users::store_user_singbox_credentials(uow, user);
  for (const std::string& tag : tags) {
    try {
      // The vector is shared by all tags, so links pushed before a later entry throws are kept.
      add_inbound_links(uow, user, tag, addresses, links);
    } catch (const std::exception& e) {
      log::error("get_user_singbox_subscription_links: failed building inbound '{}' for {}: {}",
                 log::shown(tag), log::shown(user.username), e.what());
    }
  }
  return links;
}

}  // namespace tarvo::subscription
