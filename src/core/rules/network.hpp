#pragma once
// The rules of the addresses the panel stores and writes into client files, server
// configurations and commands: host names and addresses by the node and endpoint rule, IP
// addresses and networks by their form, the domains of certificates and the server identifiers
// of the association tables.
#include <string_view>

#include "core/rules/text.hpp"

namespace tarvo::rules {

// The three tests of a host (a node's address, the main server's endpoint host, a tunnel
// profile's address), in the order they are made: a leading "http://" or "https://" in any
// letter case, a "/" anywhere, any character but ASCII letters, digits, "." and "-" (or none).
enum class HostFault { none, scheme, slash, format };
HostFault host_fault(std::string_view host);
// "<field> must be a host name or IPv4 address (letters, digits, dots and hyphens, without a
// scheme, path, blank or port)".
Refusal host(std::string_view field, std::string_view text);
// host(), or the empty text (a node's edit form stores it empty).
Refusal host_or_empty(std::string_view field, std::string_view text);

// A domain the panel asks certificates for: lower-case labels of letters, digits and inner
// hyphens (1 to 63 characters each, 253 in all), optionally after "*.".
bool ssl_domain_valid(std::string_view domain);
Refusal ssl_domain(std::string_view field, std::string_view text);

// An IPv4 or IPv6 address.
Refusal ip_address(std::string_view field, std::string_view text);
// An IPv4 or IPv6 network as ip_network(text, strict=False) reads it (a bare address is a
// network of that one address).
Refusal ip_network(std::string_view field, std::string_view text);
// An IPv4 network of that form.
Refusal ipv4_network(std::string_view field, std::string_view text);
// "main" or "node_<id>" (decimal ASCII digits).
Refusal server_identifier(std::string_view field, std::string_view text);
// The node id of a "node_<id>" identifier that server_identifier() takes; nothing for "main".
std::optional<int64_t> identified_node(std::string_view text);

}  // namespace tarvo::rules
