#pragma once
// The signed request form of the node agent protocol. Every request the panel sends to a node's
// agent carries four headers:
//
//   X-Tarvo-Time            the sender's clock, whole seconds since the epoch
//   X-Tarvo-Nonce           32 lower-case hex digits, fresh for each request
//   X-Tarvo-Head-Signature  lower-case hex of HMAC-SHA-256 under the node's secret over
//                           "tarvo-agent-head-v1\n<METHOD>\n<path with query>\n<time>\n<nonce>\n
//                           <Content-Length as sent, or nothing when the request sends none>"
//   X-Tarvo-Signature       lower-case hex of HMAC-SHA-256 under the node's secret over
//                           "tarvo-agent-v1\n<METHOD>\n<path with query>\n<time>\n<nonce>\n<hex
//                           SHA-256 of the body>"
//
// An agent that holds a secret checks the head before it reads or makes room for a byte of the
// body: it refuses (403) a request without the headers, with a head signature that does not
// match, with a time more than AGENT_SIGNATURE_WINDOW seconds from its own clock, or with a nonce
// it has taken within that window; once the body is in, it refuses one whose signature does not
// match. Agents of an earlier form check X-Tarvo-Signature alone, with the time and the nonce. The
// node's secret is 64 hex digits (32 random bytes).
//
// The agent's 403 names the check that failed in its "refused" field (AgentRefusal's names), and
// its Date header gives the node's clock: the panel reads both (read_agent_refusal) to tell the
// node's status and its repair what the agent refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/httpclient.hpp"

namespace tarvo::nodes {

inline constexpr const char* AGENT_TIME_HEADER = "X-Tarvo-Time";
inline constexpr const char* AGENT_NONCE_HEADER = "X-Tarvo-Nonce";
inline constexpr const char* AGENT_HEAD_SIGNATURE_HEADER = "X-Tarvo-Head-Signature";
inline constexpr const char* AGENT_SIGNATURE_HEADER = "X-Tarvo-Signature";
inline constexpr std::int64_t AGENT_SIGNATURE_WINDOW = 60;

// The checks an agent's refusal names, and the field of its JSON answer that names them.
inline constexpr const char* AGENT_REFUSAL_FIELD = "refused";
enum class AgentRefusal {
  sender,       // "sender": not the node's main server
  unsigned_,    // "unsigned": the signature headers are missing or malformed
  signature,    // "signature": a signature does not match the node's secret
  time_window,  // "time_window": the time is too far from the node's clock
  replay,       // "replay": the nonce was taken before
  nonce_cache,  // "nonce_cache": too many requests within the window to remember them all
};
std::string_view agent_refusal_name(AgentRefusal refusal);
std::optional<AgentRefusal> agent_refusal_of_name(std::string_view name);

// A fresh node secret: 64 hex digits of 32 random bytes.
std::string new_agent_secret();

// The clock the panel stamps its requests with, whole seconds since the epoch.
std::int64_t agent_clock_now();

// The texts the signatures cover.
std::string agent_head_signed_text(std::string_view method, std::string_view target,
                                   std::int64_t time, std::string_view nonce,
                                   std::string_view content_length);
std::string agent_signed_text(std::string_view method, std::string_view target, std::int64_t time,
                              std::string_view nonce, std::string_view body_sha256_hex);

// The signature of a request (hex HMAC-SHA-256 of agent_signed_text under the secret).
std::string agent_signature(std::string_view secret, std::string_view method,
                            std::string_view target, std::int64_t time, std::string_view nonce,
                            std::string_view body);

// The Content-Length field the shared HTTP client sends with the request: the body's size for a
// POST, PUT or PATCH and for any request with a body, nothing ("") for a GET, HEAD or other
// request without one, or for a multipart form (whose length the client works out).
std::string agent_content_length(const httpclient::Request& request);

// The path with query of an http(s) URL ("/" when it names none).
std::string url_target(std::string_view url);

// The four headers of a request for `time` (now when not given) and a fresh nonce.
httpclient::Headers agent_signature_headers(const httpclient::Request& request,
                                            std::string_view secret,
                                            std::optional<std::int64_t> time = std::nullopt);

// What an agent's refusal says, as the panel reads it: the check that failed, and the node's
// clock less the panel's at the answer, in seconds (nothing without a Date).
struct AgentRefusalSeen {
  AgentRefusal check;
  std::optional<std::int64_t> clock_skew;
};

// The refusal of a 403 whose JSON names a known check; nothing for any other answer. `now` is
// the panel's clock (agent_clock_now()) when the answer came.
std::optional<AgentRefusalSeen> read_agent_refusal(const httpclient::Response& response,
                                                   std::int64_t now);

// "the node's clock is 120 s ahead; set its time (NTP)" for a refusal of the time, and plain
// words for the other checks.
std::string agent_refusal_text(const AgentRefusalSeen& refusal);

}  // namespace tarvo::nodes
