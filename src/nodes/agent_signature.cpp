#include "nodes/agent_signature.hpp"

#include <chrono>

#include "base/crypto.hpp"

namespace tarvo::nodes {

std::string new_agent_secret() {
  return crypto::token_hex(32);
}

std::string agent_signed_text(std::string_view method, std::string_view target, std::int64_t time,
                              std::string_view nonce, std::string_view body_sha256_hex) {
  std::string text = "tarvo-agent-v1\n";
  text.append(method).append("\n");
  text.append(target).append("\n");
  text.append(std::to_string(time)).append("\n");
  text.append(nonce).append("\n");
  text.append(body_sha256_hex);
  return text;
}

std::string agent_signature(std::string_view secret, std::string_view method,
                            std::string_view target, std::int64_t time, std::string_view nonce,
                            std::string_view body) {
  return crypto::hmac_sha256_hex(
      secret, agent_signed_text(method, target, time, nonce, crypto::sha256_hex(body)));
}

std::string url_target(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t path = url.find_first_of("/?#", start);
  if (path == std::string_view::npos) return "/";
  std::string_view rest = url.substr(path);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  std::string target(rest);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  return target;
}

httpclient::Headers agent_signature_headers(const httpclient::Request& request,
                                            std::string_view secret,
                                            std::optional<std::int64_t> time) {
  std::int64_t when = time ? *time
                           : std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  std::string nonce = crypto::token_hex(16);
  std::string signature =
      agent_signature(secret, request.method, url_target(request.url), when, nonce, request.body);
  httpclient::Headers headers;
  headers.add(AGENT_TIME_HEADER, std::to_string(when));
  headers.add(AGENT_NONCE_HEADER, nonce);
  headers.add(AGENT_SIGNATURE_HEADER, signature);
  return headers;
}

}  // namespace tarvo::nodes
