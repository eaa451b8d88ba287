#include "agent/request_check.hpp"

#include <charconv>
#include <chrono>
#include <vector>

#include "base/crypto.hpp"
#include "nodes/agent_signature.hpp"

namespace tarvo::agent {
namespace {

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
  while (std::size_t n = body.read_at(offset, buffer.data(), buffer.size())) {
    stream.update(std::string_view(buffer.data(), n));
    offset += n;
  }
  return stream.hex_digest();
}

}  // namespace

RequestCheck::RequestCheck(std::optional<std::string> secret, Clock clock)
    : secret_(std::move(secret)), clock_(std::move(clock)) {}

std::int64_t RequestCheck::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> RequestCheck::header_refusal(const http::Request& request,
                                                        std::int64_t& time,
                                                        std::string& nonce) const {
  std::string stamp = request.header(nodes::AGENT_TIME_HEADER);
  nonce = request.header(nodes::AGENT_NONCE_HEADER);
  std::string signature = request.header(nodes::AGENT_SIGNATURE_HEADER);
  if (stamp.empty() || nonce.empty() || signature.empty()) return "the request is not signed";
  auto [end, error] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), time);
  if (error != std::errc() || end != stamp.data() + stamp.size()) {
    return "the request's time is not a number";
  }
  if (nonce.size() != 32 || !is_hex(nonce)) return "the request's nonce is malformed";
  std::int64_t skew = now() - time;
  if (skew > nodes::AGENT_SIGNATURE_WINDOW || skew < -nodes::AGENT_SIGNATURE_WINDOW) {
    return "the request's time is too far from the node's clock";
  }
  return std::nullopt;
}

std::optional<std::string> RequestCheck::precheck(const http::Request& request) const {
  if (!secret_) return std::nullopt;
  std::int64_t time = 0;
  std::string nonce;
  return header_refusal(request, time, nonce);
}

std::optional<std::string> RequestCheck::refusal(const http::Request& request) {
  if (!secret_) return std::nullopt;
  std::int64_t time = 0;
  std::string nonce;
  if (auto refused = header_refusal(request, time, nonce)) return refused;
  std::string expected = crypto::hmac_sha256_hex(
      *secret_, nodes::agent_signed_text(request.method, request.target, time, nonce,
                                         body_digest(request.body)));
  if (!crypto::constant_time_equals(expected, request.header(nodes::AGENT_SIGNATURE_HEADER))) {
    return "the request's signature does not match";
  }
  std::lock_guard guard(lock_);
  // A nonce is kept until no request stamped with it can be timely any more.
  const std::int64_t taken_at = now();
  while (!taken_.empty() && taken_.front().first < taken_at - 2 * nodes::AGENT_SIGNATURE_WINDOW) {
    nonces_.erase(taken_.front().second);
    taken_.pop_front();
  }
  if (nonces_.contains(nonce)) return "the request was seen before";
  if (nonces_.size() >= AGENT_NONCE_CACHE_SIZE) return "too many requests within a minute";
  nonces_.insert(nonce);
  taken_.emplace_back(taken_at, nonce);
  return std::nullopt;
}

}  // namespace tarvo::agent
