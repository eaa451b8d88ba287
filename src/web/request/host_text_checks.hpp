#pragma once
// The form test of a host that the panel stores or writes into client files (a node's address,
// the main server's endpoint host): a name or IPv4 address of ASCII letters, digits, dots and
// hyphens, with no scheme, path, blank or port.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::web {

// The 400 messages of the three tests, in the order they are made.
struct HostRefusals {
  const char* scheme;  // a leading "http://" or "https://" in any letter case
  const char* slash;   // a "/" anywhere
  const char* format;  // any character but ASCII letters, digits, "." and "-", or no character
};

// The message of the first test that `host` fails; nothing when it passes.
std::optional<std::string> host_refusal(std::string_view host, const HostRefusals& messages);

// The messages of the main server's endpoint host (the domain routes).
inline constexpr HostRefusals ENDPOINT_HOST_REFUSALS = {
    "Please enter ONLY the Domain or IP (Remove http:// or https://)",
    "Please remove '/' characters. Only Domain or IP allowed.",
    "Invalid format! Use format like: vpn.example.com or 1.2.3.4 (No spaces or ports)"};

}  // namespace tarvo::web
