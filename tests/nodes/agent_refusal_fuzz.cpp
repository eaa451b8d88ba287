// A node agent's refusal as the panel reads it, from whatever a peer on the agent's address
// answers: the input's first line is the answer's Date (absent when the input has no line
// break) and the rest its body. A 403 whose JSON names a known check is read as that check, with
// the node's clock from a Date of the HTTP form, and told in words; nothing else is a refusal,
// and nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nodes/agent_signature.hpp"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  httpclient::Response response;
  response.status = 403;
  const std::size_t line_end = input.find('\n');
  if (line_end != std::string_view::npos) {
    response.headers.add("Date", std::string(input.substr(0, line_end)));
    input.remove_prefix(line_end + 1);
  }
  response.body = std::string(input);
  constexpr std::int64_t now = 1700000000;
  const std::optional<nodes::AgentRefusalSeen> seen = nodes::read_agent_refusal(response, now);
  if (seen) {
    const std::optional<pyjson::Json> body = response.json();
    if (!body || !body->is_object()) std::abort();
    if (body->value(nodes::AGENT_REFUSAL_FIELD, std::string()) !=
        nodes::agent_refusal_name(seen->check)) {
      std::abort();
    }
    if (nodes::agent_refusal_text(*seen).empty()) std::abort();
  }
  response.status = 200;
  if (nodes::read_agent_refusal(response, now)) std::abort();
  return 0;
}
