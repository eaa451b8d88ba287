/*
 * Decides whether a request was signed with the node's secret, in two steps around the reading of
 * its body. head_refusal() checks the headers and the clock and records the nonce; body_refusal()
 * later ties the body's digest to the same method, target, time and nonce. The nonces live in a
 * set for lookup and a queue for expiry, both changed under one lock. The body step touches
 * neither.
 */
#include "agent/request_check.hpp"

#include <charconv>
#include <vector>

#include "base/crypto.hpp"

namespace tarvo::agent {
namespace {

using nodes::AgentRefusal;

// Upper-case digits and an empty text are refused.
bool is_hex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return !text.empty();
}

// The hex SHA-256 of a body, read piece by piece when it lies in a file.
std::string body_digest(const http::Spool& body) {
  if (!body.in_file()) return crypto::sha256_hex(body.view());
  crypto::Sha256Stream stream;
  std::vector<char> buffer(1 << 16);
  std::size_t offset = 0;
  // A body of 150000 bytes is hashed in pieces of at most 65536, so memory use does not grow with
  // the body; a read of 0 bytes ends the loop.
  while (std::size_t n = body.read_at(offset, buffer.data(), buffer.size())) {
    stream.update(std::string_view(buffer.data(), n));
    offset += n;
  }
  return stream.hex_digest();
}

// The signing fields of a request, read as the head has them.
struct Stamp {
  std::int64_t time = 0;
  std::string nonce;
};

std::optional<Refusal> read_stamp(const http::Request& request, Stamp& stamp) {
  std::string time = request.header(nodes::AGENT_TIME_HEADER);
  stamp.nonce = request.header(nodes::AGENT_NONCE_HEADER);
  // The body's signature is demanded here too, so a request that lacks it is refused at the head,
  // before its body is read.
  if (time.empty() || stamp.nonce.empty() ||
      request.header(nodes::AGENT_HEAD_SIGNATURE_HEADER).empty() ||
      request.header(nodes::AGENT_SIGNATURE_HEADER).empty()) {
    return Refusal{AgentRefusal::unsigned_, "the request is not signed"};
  }
  auto [end, error] = std::from_chars(time.data(), time.data() + time.size(), stamp.time);
  // from_chars() stops at the first character it cannot use, so "1700000000x" parses without an
  // error and only the end position shows the rest.
  if (error != std::errc() || end != time.data() + time.size()) {
    return Refusal{AgentRefusal::unsigned_, "the request's time is not a number"};
  }
  if (stamp.nonce.size() != 32 || !is_hex(stamp.nonce)) {
    return Refusal{AgentRefusal::unsigned_, "the request's nonce is malformed"};
  }
  return std::nullopt;
}

}  // namespace

RequestCheck::RequestCheck(std::optional<std::string> secret, Clock clock)
    : secret_(std::move(secret)), clock_(std::move(clock)) {}

std::int64_t RequestCheck::now() const {
  return clock_ ? clock_() : nodes::agent_clock_now();
}

// Call it once per request: a second call for the same one finds the nonce already taken and
// reports a replay.
std::optional<Refusal> RequestCheck::head_refusal(const http::Request& request) {
  if (!secret_) return std::nullopt;
  Stamp stamp;
  if (auto refused = read_stamp(request, stamp)) return refused;
  // The signature first: only a request the panel signed learns how the node's clock stands.
  const std::string expected = crypto::hmac_sha256_hex(
      *secret_, nodes::agent_head_signed_text(request.method, request.target, stamp.time,
                                              stamp.nonce, request.header("Content-Length")));
  // Compared in constant time, so the duration does not tell where the two texts differ.
  if (!crypto::constant_time_equals(expected, request.header(nodes::AGENT_HEAD_SIGNATURE_HEADER))) {
    return Refusal{AgentRefusal::signature, "the request's head signature does not match"};
  }
  const std::int64_t taken_at = now();
  const std::int64_t skew = taken_at - stamp.time;
  if (skew > nodes::AGENT_SIGNATURE_WINDOW || skew < -nodes::AGENT_SIGNATURE_WINDOW) {
    return Refusal{AgentRefusal::time_window,
                   "the request's time is " + std::to_string(skew < 0 ? -skew : skew) + " s " +
                       (skew < 0 ? "ahead of" : "behind") + " the node's clock"};
  }
  std::lock_guard guard(lock_);
  // A nonce is kept until no request stamped with it can be timely any more.
  while (!taken_.empty() && taken_.front().first < taken_at - 2 * nodes::AGENT_SIGNATURE_WINDOW) {
    // Set and queue must drop the same nonce together. Twice the window is needed because a stamp
    // may run ahead: were the window 60 s, a request stamped 1060 and taken at 1000 would stay
    // timely until 1120.
    nonces_.erase(taken_.front().second);
    taken_.pop_front();
  }
  if (nonces_.contains(stamp.nonce)) {
    return Refusal{AgentRefusal::replay, "the request was seen before"};
  }
  if (nonces_.size() >= AGENT_NONCE_CACHE_SIZE) {
    return Refusal{AgentRefusal::nonce_cache, "too many requests within a minute"};
  }
  // Lookup and insertion share one lock, so of two simultaneous copies only one passes. The nonce
  // stays taken even if the body is refused later.
  nonces_.insert(stamp.nonce);
  taken_.emplace_back(taken_at, stamp.nonce);
  return std::nullopt;
}

std::optional<Refusal> RequestCheck::body_refusal(const http::Request& request) const {
  if (!secret_) return std::nullopt;
  Stamp stamp;
  if (auto refused = read_stamp(request, stamp)) return refused;
  const std::string expected = crypto::hmac_sha256_hex(
      *secret_, nodes::agent_signed_text(request.method, request.target, stamp.time, stamp.nonce,
                                         body_digest(request.body)));
  if (!crypto::constant_time_equals(expected, request.header(nodes::AGENT_SIGNATURE_HEADER))) {
    return Refusal{AgentRefusal::signature, "the request's signature does not match"};
  }
  return std::nullopt;
}

}  // namespace tarvo::agent
