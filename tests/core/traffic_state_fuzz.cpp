// The session state read straight from any bytes: where the straight reader gives a map, the
// JSON reader reads the same text to an object whose map is the same, each value in the same
// form, and written back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/pyjson.hpp"
#include "core/traffic_state_map.hpp"
#include "traffic_state_form.hpp"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<core::TrafficStateMap> straight = core::TrafficStateMap::loads(text);
  if (!straight) return 0;
  pyjson::Json document;
  try {
    document = pyjson::loads(text);
  } catch (const pyjson::ParseError&) {
    std::abort();
  }
  if (!document.is_object()) std::abort();
  core::TrafficStateMap through = core::TrafficStateMap::from_json(document);
  if (core::form_of(*straight) != core::form_of(through)) std::abort();
  if (straight->dumps() != through.dumps()) std::abort();
  return 0;
}
