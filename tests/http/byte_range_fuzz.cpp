// A Range header as a client sends it for a file, read against files of several lengths: a
// range it gives lies inside the file, and an unsatisfiable one gives none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "http/byte_range.hpp"

using namespace tarvo::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10},
                               std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    bool unsatisfiable = true;
    std::optional<ByteRange> range = parse_range(header, length, unsatisfiable);
    if (range && (unsatisfiable || range->start >= range->end || range->end > length)) {
      std::abort();
    }
  }
  return 0;
}
