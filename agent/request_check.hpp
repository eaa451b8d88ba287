#pragma once
// The agent's check of the panel's signatures (the signed request form of nodes/agent_signature):
// with a node secret, a request's head passes only when it carries the head signature of its
// method, target, time, nonce and declared length under the secret, a time within
// AGENT_SIGNATURE_WINDOW seconds of the node's clock and a nonce not taken before within that
// window; its body then passes only with the signature of its digest. The head is checked before
// a byte of the body is read or makes room for itself, so nothing the panel did not sign holds
// any of the room that its requests need. Without a secret (a node set up before secrets
// existed) every request passes, and the address check alone stands.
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
#include "nodes/agent_signature.hpp"

namespace tarvo::agent {

// The most nonces remembered at once. A request that would need another while every one of
// them is still within the window is refused: forgetting one would let its request be replayed.
inline constexpr std::size_t AGENT_NONCE_CACHE_SIZE = 100000;

// Why a request does not pass: the check that failed (named in the refusal's answer) and the
// words of the agent's log.
struct Refusal {
  nodes::AgentRefusal check;
  std::string reason;
};

class RequestCheck {
 public:
  using Clock = std::function<std::int64_t()>;  // whole seconds since the epoch
  explicit RequestCheck(std::optional<std::string> secret, Clock clock = {});

  bool has_secret() const { return secret_.has_value(); }
  // The node's clock the checks go by.
  std::int64_t now() const;
  // The check of the head alone, before the body is read: nothing when it passes, and its nonce
  // is then taken.
  std::optional<Refusal> head_refusal(const http::Request& request);
  // The check of the body once it is in, for a request whose head passed: its signature. The
  // time is not checked again, so a long body may take its time to arrive.
  std::optional<Refusal> body_refusal(const http::Request& request) const;

 private:
  std::optional<std::string> secret_;
  Clock clock_;
  std::mutex lock_;
  std::unordered_set<std::string> nonces_;
  std::deque<std::pair<std::int64_t, std::string>> taken_;  // in the order taken
};

}  // namespace tarvo::agent
