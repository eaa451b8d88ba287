#include "nodes/agent_signature.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "base/crypto.hpp"
#include "http/files.hpp"

namespace tarvo::nodes {
namespace {

constexpr std::array<std::pair<AgentRefusal, std::string_view>, 6> kRefusalNames{{
    {AgentRefusal::sender, "sender"},
    {AgentRefusal::unsigned_, "unsigned"},
    {AgentRefusal::signature, "signature"},
    {AgentRefusal::time_window, "time_window"},
    {AgentRefusal::replay, "replay"},
    {AgentRefusal::nonce_cache, "nonce_cache"},
}};

// The lines both signed texts begin with.
std::string signed_lines(std::string_view form, std::string_view method, std::string_view target,
                         std::int64_t time, std::string_view nonce) {
  std::string text(form);
  text.append("\n").append(method).append("\n");
  text.append(target).append("\n");
  text.append(std::to_string(time)).append("\n");
  text.append(nonce).append("\n");
  return text;
}

}  // namespace

std::string_view agent_refusal_name(AgentRefusal refusal) {
  for (const auto& [value, name] : kRefusalNames) {
    if (value == refusal) return name;
  }
  return "";
}

std::optional<AgentRefusal> agent_refusal_of_name(std::string_view name) {
  for (const auto& [value, known] : kRefusalNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

std::string new_agent_secret() {
  return crypto::token_hex(32);
}

std::int64_t agent_clock_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string agent_head_signed_text(std::string_view method, std::string_view target,
                                   std::int64_t time, std::string_view nonce,
                                   std::string_view content_length) {
  return signed_lines("tarvo-agent-head-v1", method, target, time, nonce).append(content_length);
}

std::string agent_signed_text(std::string_view method, std::string_view target, std::int64_t time,
                              std::string_view nonce, std::string_view body_sha256_hex) {
  return signed_lines("tarvo-agent-v1", method, target, time, nonce).append(body_sha256_hex);
}

std::string agent_signature(std::string_view secret, std::string_view method,
                            std::string_view target, std::int64_t time, std::string_view nonce,
                            std::string_view body) {
  return crypto::hmac_sha256_hex(
      secret, agent_signed_text(method, target, time, nonce, crypto::sha256_hex(body)));
}

std::string agent_content_length(const httpclient::Request& request) {
  return httpclient::sends_body_with_length(request) ? std::to_string(request.body.size()) : "";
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
  const std::int64_t when = time ? *time : agent_clock_now();
  const std::string nonce = crypto::token_hex(16);
  const std::string target = url_target(request.url);
  httpclient::Headers headers;
  headers.add(AGENT_TIME_HEADER, std::to_string(when));
  headers.add(AGENT_NONCE_HEADER, nonce);
  headers.add(
      AGENT_HEAD_SIGNATURE_HEADER,
      crypto::hmac_sha256_hex(secret, agent_head_signed_text(request.method, target, when, nonce,
                                                             agent_content_length(request))));
  headers.add(AGENT_SIGNATURE_HEADER,
              agent_signature(secret, request.method, target, when, nonce, request.body));
  return headers;
}

std::optional<AgentRefusalSeen> read_agent_refusal(const httpclient::Response& response,
                                                   std::int64_t now) {
  if (!response.answered() || response.status != 403) return std::nullopt;
  std::optional<pyjson::Json> body = response.json();
  if (!body || !body->is_object()) return std::nullopt;
  auto field = body->find(AGENT_REFUSAL_FIELD);
  if (field == body->end() || !field->is_string()) return std::nullopt;
  std::optional<AgentRefusal> check = agent_refusal_of_name(field->get<std::string>());
  if (!check) return std::nullopt;
  AgentRefusalSeen seen{*check, std::nullopt};
  if (std::optional<std::string> date = response.headers.get("Date")) {
    if (std::optional<std::time_t> at = http::parse_http_date(*date)) {
      seen.clock_skew = static_cast<std::int64_t>(*at) - now;
    }
  }
  return seen;
}

std::string agent_refusal_text(const AgentRefusalSeen& refusal) {
  switch (refusal.check) {
    case AgentRefusal::sender:
      return "the agent refused the panel's address: its main_server setting names another";
    case AgentRefusal::unsigned_:
      return "the agent refused an unsigned request: the panel holds no secret for the node (a "
             "repair gives it one)";
    case AgentRefusal::signature:
      return "the agent refused the panel's signature: the node holds another secret (a repair "
             "gives it a new one)";
    case AgentRefusal::time_window: {
      const std::int64_t skew = refusal.clock_skew.value_or(0);
      if (skew == 0) return "the node's clock is out of step with the panel's; set its time (NTP)";
      return "the node's clock is " + std::to_string(skew < 0 ? -skew : skew) + " s " +
             (skew < 0 ? "behind" : "ahead") + "; set its time (NTP)";
    }
    case AgentRefusal::replay:
      return "the agent refused the request as a replay: its nonce was taken before";
    case AgentRefusal::nonce_cache:
      return "the agent refused the request: too many requests within a minute";
  }
  return "the agent refused the request";
}

}  // namespace tarvo::nodes
