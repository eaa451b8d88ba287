#pragma once
// Python-compatible text conversions that stored files and peers rely on.
//
// Text is UTF-8. Text that is not valid UTF-8 is read the way Python's
// bytes.decode("utf-8", "replace") reads it: every ill-formed sequence counts as one U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson_object.hpp"

namespace tarvo::pytext {

// repr() of a Python float: shortest round-trip digits, "10.0", "1e+16", "1.5e-05", "inf", "nan".
std::string float_repr(double value);
// The same into `out`, which has room for kFloatReprMax characters; their count.
inline constexpr size_t kFloatReprMax = 32;
size_t float_repr_chars(double value, char* out);

// A number as Python prints the value a caller passed: an integral value as an int ("30"),
// anything else as float_repr ("2.5").
std::string number_text(double value);

// Python int(text): surrounding whitespace stripped as Python strips it (str.isspace, except
// that the ASCII separators \x1c-\x1f count as text), an optional sign, decimal digits of any
// script ("٤٢" is 42), single underscores between digits. nullopt where Python raises
// ValueError and where the value does not fit in an int64.
std::optional<int64_t> to_int(std::string_view text);

// Python float(text): the same stripping, digits and underscores, "inf", "infinity" and "nan"
// in any case with an optional sign; values beyond the double range become +-inf or +-0.0.
// nullopt where Python raises ValueError.
std::optional<double> to_float(std::string_view text);

// Python str.isspace() of one code point.
bool is_space(char32_t c);

// Python str.isdigit(): non-empty, every character a digit (Numeric_Type Decimal or Digit, so
// "²" counts). str.isdecimal(): non-empty, every character a decimal digit (Numeric_Type
// Decimal, the characters int() reads).
bool isdigit(std::string_view text);
bool isdecimal(std::string_view text);

// Python str.strip()/lstrip()/rstrip(): without `chars` Python's whitespace is removed, with it
// every character (code point) that occurs in `chars`. Bytes that are kept are returned as is.
// bytes.decode("utf-8", "replace"): valid text unchanged, each ill-formed sequence U+FFFD.
std::string decode_replace(std::string_view text);
// bytes.decode("utf-8", "ignore"): each ill-formed sequence dropped.
std::string decode_ignore(std::string_view text);
// The bytes are well-formed UTF-8 (bytes.decode("utf-8") would not fail).
bool is_utf8(std::string_view text);
// Python len() of a well-formed UTF-8 text: its characters (code points), as a database counts
// them against a column's declared length.
size_t length(std::string_view text);

// Python text[:n]: the bytes of the first n characters (an ill-formed sequence counts as one,
// as decode_replace reads it), so a cut never splits a character.
std::string head(std::string_view text, size_t n);

// True for a non-empty text of the ASCII digits 0-9 only (no sign, space or other script).
bool is_ascii_digits(std::string_view text);

// Text as Python reads a file in text mode: "\r\n" and a lone "\r" become "\n".
std::string universal_newlines(std::string_view text);

// The lines of a text as a file read in text mode gives them: each ends at "\n", "\r\n" or a
// lone "\r", which it keeps; a last line without an end is a line too.
std::vector<std::string_view> split_lines_keepends(std::string_view text);

// Python str.splitlines() of UTF-8 text: the lines without their ends, which are "\n", "\r\n",
// a lone "\r", "\v", "\f", "\x1c" to "\x1e", U+0085, U+2028 and U+2029; a last line without an
// end is a line too, an empty text gives none.
std::vector<std::string_view> splitlines(std::string_view text);

// Python str.split() of ASCII text (kernel files, command listings, saved firewall rules): the
// fields between runs of ASCII white space, the separators \x1c-\x1f included; no empty fields.
std::vector<std::string_view> split_ascii_whitespace(std::string_view text);

// Python str.split(sep): the fields between the separators, empty ones kept ("" gives one).
std::vector<std::string_view> split(std::string_view text, char sep);

// The stripped non-empty items of a separated list, in order: Python's
// [p.strip() for p in text.split(sep) if p.strip()].
std::vector<std::string> split_stripped(std::string_view text, char sep);

std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
std::string strip(std::string_view text, std::string_view chars);
std::string lstrip(std::string_view text, std::string_view chars);
std::string rstrip(std::string_view text, std::string_view chars);

// Python str.lower()/str.upper(): full Unicode case mappings without locale ("ß" -> "SS",
// final sigma).
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// Python truthiness of a value read from JSON: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const pyjson::Json& value);

// Python's name of the type of a value read from JSON: "NoneType", "bool", "int", "float",
// "str", "list" or "dict" (as its error messages name it).
const char* type_name(const pyjson::Json& value);

// Python str() of a value read from JSON: None, True/False, ints, float repr, strings as they
// are, lists and dicts as their repr().
std::string str(const pyjson::Json& value);

// Python repr() of a value read from JSON: strings quoted as Python quotes them (see repr_str),
// lists "[1, 'a']", dicts "{'k': None}", floats as float_repr.
std::string repr(const pyjson::Json& value);

// Python repr() of a str: single quotes unless the text holds ' and no ", backslash escapes
// for the quote, \\, \t, \n, \r, and \xNN, \uNNNN or \UNNNNNNNN for characters that are not
// printable; printable non-ASCII characters stay as they are.
std::string repr_str(std::string_view text);

// Python repr() of a list of strings: "['a', 'b']" (a command line as a failed command names
// itself).
std::string repr_list(const std::vector<std::string>& items);

// Python int() of a value read from JSON: an integer as it is, a float cut toward zero, true 1,
// false 0, a text by to_int(); nothing for anything else or a number beyond int64.
std::optional<int64_t> int_of(const pyjson::Json& value);

}  // namespace tarvo::pytext
