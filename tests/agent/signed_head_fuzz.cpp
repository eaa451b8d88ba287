// The signing fields of a request as any sender on the main server's address may send them: the
// input's lines are the method, the target, X-Tarvo-Time, X-Tarvo-Nonce, X-Tarvo-Head-Signature,
// X-Tarvo-Signature and Content-Length (each absent when the input ends before it), and the rest
// the body. The agent's check never throws; a head passes only when its signature is the one the
// secret gives, its time within the window and its nonce new, and the same head again is then
// refused as a replay; a body passes only with the signature of its digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/request_check.hpp"
#include "base/crypto.hpp"
#include "nodes/agent_signature.hpp"

using namespace tarvo;

namespace {

const std::string kSecret(64, 'f');
constexpr std::int64_t kNow = 1700000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  while (fields.size() < 7) {
    std::size_t end = input.find('\n');
    if (end == std::string_view::npos) break;
    fields.emplace_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  const char* names[] = {nodes::AGENT_TIME_HEADER, nodes::AGENT_NONCE_HEADER,
                         nodes::AGENT_HEAD_SIGNATURE_HEADER, nodes::AGENT_SIGNATURE_HEADER,
                         "Content-Length"};
  http::Request request;
  request.method = fields.size() > 0 ? fields[0] : "POST";
  request.target = fields.size() > 1 ? fields[1] : "/";
  for (std::size_t i = 2; i < fields.size(); ++i) request.headers.add(names[i - 2], fields[i]);
  request.body.append(input);

  agent::RequestCheck check(kSecret, [] { return kNow; });
  const std::optional<agent::Refusal> head = check.head_refusal(request);
  if (!head) {
    const std::string time = request.header(nodes::AGENT_TIME_HEADER);
    const std::string expected = crypto::hmac_sha256_hex(
        kSecret, nodes::agent_head_signed_text(request.method, request.target, std::stoll(time),
                                               request.header(nodes::AGENT_NONCE_HEADER),
                                               request.header("Content-Length")));
    if (request.header(nodes::AGENT_HEAD_SIGNATURE_HEADER) != expected) std::abort();
    const std::optional<agent::Refusal> again = check.head_refusal(request);
    if (!again || again->check != nodes::AgentRefusal::replay) std::abort();
  } else if (head->reason.empty()) {
    std::abort();
  }
  const std::optional<agent::Refusal> body = check.body_refusal(request);
  if (!body) {
    const std::string expected =
        nodes::agent_signature(kSecret, request.method, request.target,
                               std::stoll(request.header(nodes::AGENT_TIME_HEADER)),
                               request.header(nodes::AGENT_NONCE_HEADER), std::string(input));
    if (request.header(nodes::AGENT_SIGNATURE_HEADER) != expected) std::abort();
  }
  return 0;
}
