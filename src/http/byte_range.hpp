#pragma once
// The Range header of a request for a file's bytes: one range of a representation's bytes, the
// header ignored where it asks for anything else.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo::http {

struct ByteRange {
  std::uint64_t start;
  std::uint64_t end;  // exclusive
};

// The range that a Range header asks of a representation of `length` bytes. nullopt: the
// whole representation is sent, for a header of another unit, a malformed one, or one of
// several ranges. nullopt with `unsatisfiable` set: no byte of the representation is asked
// (416). A last position past the end, however large, reads as the last byte.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t length,
                                     bool& unsatisfiable);

}  // namespace tarvo::http
