#include "protocols/wireguard/instances/client_conf.hpp"

#include "base/line_field.hpp"
#include "core/model/servers.hpp"
#include "protocols/wireguard/instances/credentials.hpp"

namespace tarvo::wireguard {

std::optional<std::string> generate_wg_instance_client_conf(
    db::UnitOfWork& uow, const core::User& user, const std::string& instance_name,
    const std::string& endpoint_host, int64_t endpoint_port, const std::string& server_public_key,
    const WgEndpointRow& endpoint) {
  std::optional<core::WireGuardInstance> instance =
      core::wireguard_instances().first(uow, "WHERE name = :n ORDER BY id", {{"n", instance_name}});
  if (!instance) return std::nullopt;
  std::optional<WgInstanceCredentials> credentials =
      wg_instance_get_user_credentials(instance_name, user.username);
  if (!credentials) return std::nullopt;
  std::string dns = instance->dns.value_or("");
  if (dns.empty()) dns = "1.1.1.1";
  std::string allowed_ips = instance->allowed_ips.value_or("");
  if (allowed_ips.empty()) allowed_ips = "0.0.0.0/0, ::/0";
  int keepalive = instance->keepalive.value_or(0);
  if (keepalive == 0) keepalive = 25;
  const std::string user_row = line_text::row_name("user", user.username);
  const std::string instance_row =
      line_text::row_name("WireGuard instance", instance->id, instance->name);
  const std::string_view profile = line_text::CLIENT_PROFILE;
  line_text::require_on_line(user_row, instance_name + " private_key", credentials->private_key,
                             profile);
  line_text::require_on_line(user_row, instance_name + " allowed_ip", credentials->allowed_ip,
                             profile);
  line_text::require_on_line(instance_row, "dns", dns, profile);
  line_text::require_on_line(instance_row, "allowed_ips", allowed_ips, profile);
  line_text::require_on_line(endpoint.row, endpoint.host_field, endpoint_host, profile);
  line_text::require_on_line(endpoint.row, endpoint.key_field, server_public_key, profile);
  std::string text = "[Interface]\nPrivateKey = " + credentials->private_key +
                     "\nAddress = " + credentials->allowed_ip + "/32\nDNS = " + dns + "\n";
  if (instance->mtu && *instance->mtu != 0)
    text += "MTU = " + std::to_string(*instance->mtu) + "\n";
  text += "\n[Peer]\nPublicKey = " + server_public_key + "\nEndpoint = " + endpoint_host + ":" +
          std::to_string(endpoint_port) + "\nAllowedIPs = " + allowed_ips +
          "\nPersistentKeepalive = " + std::to_string(keepalive) + "\n";
  return text;
}

}  // namespace tarvo::wireguard
