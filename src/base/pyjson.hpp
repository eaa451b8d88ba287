#pragma once
// JSON text exactly as Python's json.dumps writes it, and a reader for any layout. Stored JSON
// files and node agent bodies go through here so that their bytes stay what existing files and
// peers hold.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/pyjson_object.hpp"

namespace tarvo::pyjson {

struct Separators {
  std::string item;
  std::string key;
};

struct DumpOptions {
  // Python's indent: nullopt writes one line; n >= 0 puts every item on its own line indented
  // by n spaces a level (0: new lines without indentation).
  std::optional<int> indent = std::nullopt;
  // Python's separators; nullopt means (", ", ": ") on one line and (",", ": ") with indent.
  std::optional<Separators> separators = std::nullopt;
  // true: every character outside printable ASCII as \uXXXX (surrogate pairs above U+FFFF);
  // false: UTF-8 as it is, only quotes, backslashes and control characters escaped.
  bool ensure_ascii = true;
  // Object keys in code point order at every level instead of insertion order.
  bool sort_keys = false;
};

// Python json.dumps(value, ...). Floats are written as Python's repr (10.0, 1e+16, 1.5e-05),
// NaN and infinities as NaN, Infinity and -Infinity.
// A string that is not valid UTF-8 is written as Python would write it after
// bytes.decode("utf-8", "replace"): each ill-formed sequence becomes U+FFFD ("\ufffd").
// Throws std::invalid_argument for binary values, which JSON cannot hold, except a number kept
// as its text (kNumberTextSubtype), which is written as that text.
std::string dumps(const Json& value, const DumpOptions& options = {});

// Pieces of dumps() with the default options, appended to `out`: for writers of large stored
// files that hold their values in types of their own and write them as the JSON of those values.
void append_dumps(std::string& out, const Json& value);
void append_string(std::string& out, std::string_view text);
void append_float(std::string& out, double value);
void append_integer(std::string& out, int64_t value);

// The text does not hold one JSON document.
class ParseError : public std::runtime_error {
 public:
  ParseError(const std::string& what, size_t byte) : std::runtime_error(what), byte_(byte) {}
  // Byte offset in the text where reading stopped (1-based, 0 when unknown).
  size_t byte() const { return byte_; }

 private:
  size_t byte_;
};

// Deepest nesting of lists and objects that loads() accepts (Python's json.loads gives up
// just below its recursion limit of 1000 as well).
inline constexpr int kMaxDepth = 1000;

struct LoadOptions {
  // Keeps the text of every number that dumps() would otherwise write in another form ("1.50",
  // "1E3", "2e-7", an integer beyond 64 bits): such a number is held as a binary value of
  // subtype kNumberTextSubtype whose bytes are its text as read, and dumps() writes that text
  // back unchanged. Numbers that come out the same stay plain numbers. For files that must
  // survive a load and save byte for byte.
  bool keep_number_text = false;
};

// The binary subtype of a number held as its text (LoadOptions::keep_number_text).
inline constexpr std::uint64_t kNumberTextSubtype = 0x4e;

// Python json.loads(text) for any layout into insertion-ordered JSON. Like Python it accepts
// NaN, Infinity and -Infinity, reads numbers beyond the double range as +-Infinity, and keeps
// the last value of a repeated key at the place of its first occurrence.
// Unlike Python: integers outside the int64/uint64 range are read as floats, a \u escape of a
// lone surrogate is an error, and a leading UTF-8 byte order mark is skipped.
// Throws ParseError.
Json loads(std::string_view text, const LoadOptions& options = {});

// The value loads() reads from one JSON token that is no text, list or object (a number, true,
// false, null, NaN, Infinity, -Infinity; trailing white space allowed), for readers that walk a
// document's tokens themselves; nothing for any other token, and for a number beyond the double
// range, which loads() reads by other means.
std::optional<Json> scalar_token(std::string_view token);

// loads() for a text read from a stream as the reader goes, for texts too large to hold twice (a
// large request body in its temporary file): only the document is built in memory. Strict JSON
// only: NaN, Infinity and numbers beyond the double range are refused, since reading them needs
// the whole text. Throws ParseError.
Json load(std::istream& in, const LoadOptions& options = {});

}  // namespace tarvo::pyjson
