#pragma once
// The agent's check of the panel's signature (the signed request form of nodes/agent_signature):
// with a node secret, a request passes only when it carries a time within
// AGENT_SIGNATURE_WINDOW seconds of the node's clock, a nonce not taken before within that
// window, and the signature of both, its method, target and body under the secret. Without a
// secret (a node set up before secrets existed) every request passes, and the address check
// alone stands.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "http/request.hpp"

namespace tarvo::agent {

// The most nonces remembered at once. A request that would need another while every one of
// them is still within the window is refused: forgetting one would let its request be replayed.
inline constexpr std::size_t AGENT_NONCE_CACHE_SIZE = 100000;

class RequestCheck {
 public:
  using Clock = std::function<std::int64_t()>;  // whole seconds since the epoch
  explicit RequestCheck(std::optional<std::string> secret, Clock clock = {});

  bool has_secret() const { return secret_.has_value(); }
  // Whether the headers alone can pass: present, well formed and timely. Checked before the
  // body is read; the full check follows once it is.
  std::optional<std::string> precheck(const http::Request& request) const;
  // Nothing when the request passes (its nonce is then taken); the reason otherwise.
  std::optional<std::string> refusal(const http::Request& request);

 private:
  std::int64_t now() const;
  std::optional<std::string> header_refusal(const http::Request& request, std::int64_t& time,
                                            std::string& nonce) const;

  std::optional<std::string> secret_;
  Clock clock_;
  std::mutex lock_;
  std::unordered_set<std::string> nonces_;
  std::deque<std::pair<std::int64_t, std::string>> taken_;  // in the order taken
};

}  // namespace tarvo::agent
