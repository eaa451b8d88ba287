#pragma once
// The checks that the node forms of the panel (adding and editing a node) share: the address a
// node is reached at, and the characters of a node's own WireGuard AllowedIPs.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::web {

inline constexpr const char* INVALID_ALLOWED_IPS_MESSAGE = "Invalid WireGuard AllowedIPs format.";

// Why an address may not be stored, as the 400 message; nothing for an acceptable one. Three
// tests, the first failure answering: a leading "http://" or "https://" in any letter case, a
// "/" anywhere, a character other than ASCII letters, digits, "." and "-". An empty address
// passes (the edit stores it empty; the creation's login test refuses it).
std::optional<std::string> node_address_refusal(std::string_view address);

// Whether a trimmed, non-empty AllowedIPs text holds only hexadecimal digits, ".", ":", "/", ","
// and white space; the form of the addresses and prefixes is not checked.
bool allowed_ips_characters_valid(std::string_view text);

// A form value made only of decimal digits (of any script) as its number; nothing otherwise.
// A number beyond the integer columns throws std::out_of_range, as the column would refuse it.
std::optional<int> digits_value(std::string_view text);

}  // namespace tarvo::web
