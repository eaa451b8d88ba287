// What a node prints for a step that ends its sessions, as the panel reads it: whatever the
// output, a capture is only the body of a whole "HTTP/1.x 200" reply whose Base64 stands alone on
// the first line, the command's own output follows it, and nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "nodes/session_end.hpp"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  const nodes::NodeCapture capture = nodes::read_capture(output);
  const std::string first = pytext::strip(output.substr(0, output.find('\n')));
  if (capture.body) {
    const std::optional<std::string> reply = crypto::b64decode_strict(first);
    if (!capture.ran || !reply || !reply->starts_with("HTTP/1.") ||
        !reply->ends_with(*capture.body))
      std::abort();
  }
  if (!capture.ran && (capture.body || first != nodes::NO_CAPTURE_LINE)) std::abort();
  // The reply itself, read straight.
  if (const auto body = nodes::status_reply_body(output)) {
    if (!output.starts_with("HTTP/1.") || !output.ends_with(*body)) std::abort();
  }
  return 0;
}
