#pragma once
// The WireGuard client configuration text of a user for one endpoint, and its small helpers:
// endpoint addresses split into host and port, client files written, client file names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"

namespace tarvo::wireguard {

inline constexpr const char* WG1_DEFAULT_DNS = "1.1.1.1";
inline constexpr const char* WG1_DEFAULT_ALLOWED_IPS = "0.0.0.0/0, ::/0";
inline constexpr const char* WG1_DEFAULT_KEEPALIVE = "25";

// The lines of a client configuration, already worked out. Optional lines are written only
// when their value is non-empty (MTU and keepalive: when made of decimal digits, written as
// their integer value).
struct WgClientConfValues {
  std::string private_key{};
  std::string address{};  // written as "<address>/32"
  std::string dns{};
  std::string mtu{};
  std::string server_public_key{};
  std::string endpoint_host{};
  int64_t endpoint_port = 0;
  std::string allowed_ips{};
  std::string keepalive{};
};
std::string render_wg_client_conf(const WgClientConfValues& values);

// Where the endpoint of a configuration is kept, as the refusal of one of its values names it:
// a value that would break its line (line_text::FieldRefused) is refused, with its row and
// field, before anything is made.
struct WgEndpointRow {
  std::string row = "the main server";
  std::string host_field = "address";
  std::string key_field = "the server's public key";
};

// The user's wg1 configuration: the key and address of the row as stored; DNS, MTU and
// AllowedIPs from the arguments when given and not blank (null means not given; text or
// numbers), else from the settings wg1_dns, wg1_mtu, wg1_allowed_ips; the keepalive from
// wg1_keepalive. Writes nothing. The given values are named as fields of `given_row`.
std::string build_wg1_client_conf(const core::User& user, const std::string& endpoint_host,
                                  int64_t endpoint_port, const std::string& server_public_key,
                                  const pyjson::Json& dns = nullptr,
                                  const pyjson::Json& mtu = nullptr,
                                  const pyjson::Json& allowed_ips = nullptr,
                                  const WgEndpointRow& endpoint = {},
                                  std::string_view given_row = "");

// The same for an endpoint on `node` (null: the main server): the node's own wg1 DNS, MTU and
// AllowedIPs where it has them (a non-empty text, a non-zero MTU), else the settings'.
std::string build_wg1_endpoint_conf(const core::User& user, const std::string& endpoint_host,
                                    int64_t endpoint_port, const std::string& server_public_key,
                                    const core::Node* node, const WgEndpointRow& endpoint = {});

// An endpoint written by an administrator as (host, port): "host", "host:port", "[v6]" or
// "[v6]:port" (the brackets stay in the host); `default_port` when no port can be read.
std::pair<std::string, int64_t> wg1_split_host_port(const std::optional<std::string>& addr,
                                                    int64_t default_port);

// Writes a client file (its folder made when missing), mode 0600. Errors reach the caller.
void wg1_write_conf_file(const std::string& path, const std::string& content);

// "<user>.conf" for the main server, else "<user>_<type>_<id>.conf" with "/" and ".." of the
// id made "_". A user name that is not a safe file name throws std::invalid_argument.
std::string wg1_endpoint_filename(const std::string& username, const std::string& server_type,
                                  const std::string& endpoint_id);

}  // namespace tarvo::wireguard
