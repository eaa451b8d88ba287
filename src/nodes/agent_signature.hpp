#pragma once
// The signed request form of the node agent protocol. Every request the panel sends to a node's
// agent carries three headers:
//
//   X-Tarvo-Time       the sender's clock, whole seconds since the epoch
//   X-Tarvo-Nonce      32 lower-case hex digits, fresh for each request
//   X-Tarvo-Signature  lower-case hex of HMAC-SHA-256 under the node's secret over
//                      "tarvo-agent-v1\n<METHOD>\n<path with query>\n<time>\n<nonce>\n<hex
//                      SHA-256 of the body>"
//
// An agent that holds a secret refuses (403) a request without them, with a signature that does
// not match, with a time more than AGENT_SIGNATURE_WINDOW seconds from its own clock, or with a
// nonce it has taken within that window. The node's secret is 64 hex digits (32 random bytes).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/httpclient.hpp"

namespace tarvo::nodes {

inline constexpr const char* AGENT_TIME_HEADER = "X-Tarvo-Time";
inline constexpr const char* AGENT_NONCE_HEADER = "X-Tarvo-Nonce";
inline constexpr const char* AGENT_SIGNATURE_HEADER = "X-Tarvo-Signature";
inline constexpr std::int64_t AGENT_SIGNATURE_WINDOW = 60;

// A fresh node secret: 64 hex digits of 32 random bytes.
std::string new_agent_secret();

// The text a signature covers.
std::string agent_signed_text(std::string_view method, std::string_view target, std::int64_t time,
                              std::string_view nonce, std::string_view body_sha256_hex);

// The signature of a request (hex HMAC-SHA-256 of agent_signed_text under the secret).
std::string agent_signature(std::string_view secret, std::string_view method,
                            std::string_view target, std::int64_t time, std::string_view nonce,
                            std::string_view body);

// The path with query of an http(s) URL ("/" when it names none).
std::string url_target(std::string_view url);

// The three headers of a request for `time` (now when not given) and a fresh nonce.
httpclient::Headers agent_signature_headers(const httpclient::Request& request,
                                            std::string_view secret,
                                            std::optional<std::int64_t> time = std::nullopt);

}  // namespace tarvo::nodes
