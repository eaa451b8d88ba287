#pragma once
// One user's OpenVPN profile for one chosen endpoint and port: the user's stored profile
// (OVPN_FILES_DIR/<username>.ovpn) with its remote and proto lines pointed at the endpoint, and
// the file name it is offered under. Read-only, apart from the "local" line of server.conf that
// the main server's domain lookup keeps at 0.0.0.0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::openvpn {

struct EndpointProfile {
  std::string content;
  std::string download_name;  // always ends in ".ovpn"
};

// `server_type` is "main_config" (the main server; endpoint_id unused), "main_tunnel" (the id of
// an entry of settings tunnel_profiles), "node_config" (a node id) or "node_tunnel" (a
// TunnelProfile id). Every "remote <host> <port>" line at the start of a line becomes
// "remote <endpoint host> <port>" and every "proto <word>" at the start of a line gets
// `protocol` as its word; the rest of each line and every other line stay. Line ends are read
// as line feeds.
//
// Refusals end the request with http::HttpError 404, checked in this order: no user of that
// name (no description); no stored profile ("Base OVPN file not found.", also for a name that
// is no safe user name); an endpoint that does not resolve to a host, or a protocol that is not
// made of letters, digits and hyphens only ("Endpoint not found."). A profile that exists but
// cannot be read, and database and settings failures, reach the caller as they are.
//
// The file name comes from settings ovpn_filename_format over {username, server_name (the
// endpoint's name), port, protocol, port_display_name}: the display name of the extra OpenVPN
// port with this public port and protocol (lower case) when it has one, else the endpoint's
// OpenVPN display name (main_openvpn_display_name for the main server and its tunnels, the
// node's openvpn_display_name for a node and its tunnels), else the endpoint's name. For
// "main_config" a stored main_openvpn_display_name is taken even when empty.
EndpointProfile generate_specific_ovpn_content(db::UnitOfWork& uow, const std::string& username,
                                               const std::string& server_type, int64_t endpoint_id,
                                               int64_t port, const std::string& protocol);

// The host the remote lines of an endpoint name (server types as above, `settings` the loaded
// settings document); nothing when the endpoint names nothing or has no address.
std::optional<std::string> endpoint_remote_address(db::UnitOfWork& uow,
                                                   const pyjson::Json& settings,
                                                   const std::string& server_type,
                                                   int64_t endpoint_id);

// Whether a protocol may go into a profile as a directive word: letters, digits and hyphens.
bool is_protocol_word(const std::string& protocol);

// Whether an address may go into a profile's remote line: a host name or IP address, made of
// ASCII letters, digits, ".", "-" and ":" only.
bool is_profile_address(std::string_view address);

// OVPN_FILES_DIR/<username>.ovpn when something is there; nothing for a name that is no single
// file name (a "/" or a NUL in it).
std::optional<std::string> stored_profile_path(const std::string& username);

// The profile text pointed at `host` and `port` with `protocol`, as described above.
std::string point_profile_at(std::string_view profile, const std::string& host, int64_t port,
                             const std::string& protocol);
// The same with the port as text, written as it is.
std::string point_profile_at(std::string_view profile, const std::string& host,
                             const std::string& port, const std::string& protocol);

}  // namespace tarvo::openvpn
