// pyjson::loads over any bytes, through both of its readers: what the fast reader takes, the
// careful reader reads the same, and so does the stream reader wherever the text needs none of
// the numbers it cannot read; what dumps() writes, loads() reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "base/pyjson_read.hpp"

using namespace tarvo::pyjson;

namespace {

std::optional<Json> careful(std::string_view text, bool keep_number_text) {
  try {
    return detail::careful_loads(text, keep_number_text);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

void check(std::string_view text, bool keep_number_text) {
  std::optional<Json> fast = detail::fast_loads(text, keep_number_text);
  std::optional<Json> slow = careful(text, keep_number_text);
  if (fast && (!slow || dumps(*fast) != dumps(*slow))) std::abort();
  std::optional<Json> doc;
  try {
    doc = loads(text, {.keep_number_text = keep_number_text});
  } catch (const ParseError&) {
  }
  if (doc.has_value() != slow.has_value()) std::abort();
  std::optional<Json> streamed;
  try {
    std::istringstream in{std::string(text)};
    streamed = load(in, {.keep_number_text = keep_number_text});
  } catch (const ParseError&) {
  }
  if (streamed && (!doc || dumps(*streamed) != dumps(*doc))) std::abort();
  // Only NaN, Infinity and numbers beyond the double range (which loads() holds as infinities)
  // are refused.
  if (doc && !streamed && !keep_number_text) {
    std::string written = dumps(*doc);
    if (written.find("NaN") == std::string::npos && written.find("Infinity") == std::string::npos) {
      std::abort();
    }
  }
  if (!doc) return;
  for (const DumpOptions& options : {DumpOptions{}, DumpOptions{.indent = 2, .ensure_ascii = false},
                                     DumpOptions{.sort_keys = true}}) {
    std::string written = dumps(*doc, options);
    if (dumps(loads(written, {.keep_number_text = keep_number_text}), options) != written) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, false);
  check(text, true);
  return 0;
}
