// Values read from JSON as Python sees them: their truth, their type's name, str() and repr().
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/pytext_utf8.hpp"

namespace tarvo::pytext {

namespace detail {

// Renders JSON values as Python's str() and repr() would and answers their truth and type name.
// append_repr() recurses through arrays and objects into one shared string and hands strings and
// keys to repr_str(), which picks the quote and escapes characters, asking is_printable() about
// those beyond ASCII and append_hex() for the digits. is_printable() goes by the general category
// in ICU's tables, so a character those tables do not know counts as unassigned and gets escaped.
bool is_printable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == ' ';
    default:
      return true;
  }
}

void append_hex(std::string& out, const char* prefix, uint32_t value, int width) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  // Works from the highest digit down, which pads with zeros: 0x1b in width 4 gives "001b". Bits
  // above the width are lost, so the caller must choose a width that holds the value.
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace detail

namespace {

using detail::append_hex;
using detail::decode;
using detail::is_printable;
using detail::kReplacement;

// Appends to out instead of returning a string, so nested values need no temporary copies. The
// recursion goes as deep as the value is nested.
void append_repr(std::string& out, const pyjson::Json& value) {
  using V = pyjson::Json::value_t;
  switch (value.type()) {
    case V::null:
      out += "None";
      return;
    case V::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case V::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case V::number_unsigned:
      // Read as unsigned so that numbers above the int64 maximum keep their value and do not turn
      // negative.
      out += std::to_string(value.get<uint64_t>());
      return;
    case V::number_float:
      out += float_repr(value.get<double>());
      return;
    case V::string:
      // Strings inside a container come through here and are quoted, also when the call began with
      // str().
      out += repr_str(value.get_ref<const std::string&>());
      return;
    case V::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      return;
    }
    case V::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr_str(key);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      return;
    }
    case V::binary:
    case V::discarded:
      break;
  }
  // Reached by binary and discarded values, which have no counterpart here. The throw can come
  // midway through a container, with out already partly filled; repr() holds that string locally,
  // so its caller never sees it.
  throw std::invalid_argument("pytext: value has no Python form");
}

}  // namespace

const char* type_name(const pyjson::Json& value) {
  if (value.is_null()) return "NoneType";
  if (value.is_boolean()) return "bool";
  // True for signed and unsigned integers alike, so what is_number() still catches on the next
  // line is a float. The order of these two tests matters.
  if (value.is_number_integer()) return "int";
  if (value.is_number()) return "float";
  if (value.is_string()) return "str";
  if (value.is_array()) return "list";
  return "dict";
}

bool truthy(const pyjson::Json& value) {
  using V = pyjson::Json::value_t;
  switch (value.type()) {
    case V::boolean:
      return value.get<bool>();
    case V::number_integer:
      return value.get<int64_t>() != 0;
    case V::number_unsigned:
      return value.get<uint64_t>() != 0;
    case V::number_float:
      return value.get<double>() != 0.0;  // NaN is true, as in Python
    case V::string:
      // Emptiness alone decides, so "0" and "false" are true.
      return !value.get_ref<const std::string&>().empty();
    case V::binary:
      return !value.get_binary().empty();
    case V::array:
    case V::object:
      // The contents are not looked at: [0] and {"a": null} are true.
      return !value.empty();
    case V::null:
    case V::discarded:
      break;
  }
  return false;
}

std::string str(const pyjson::Json& value) {
  // A string on its own is returned without quotes: "a" gives a, while ["a"] gives ['a'].
  if (value.is_string()) return value.get<std::string>();
  return repr(value);
}

std::string repr(const pyjson::Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string repr_str(std::string_view text) {
  auto cps = decode(text);
  bool single = false;
  bool dbl = false;
  // The quote depends on the whole text, hence a pass before any output. A text like it's is put
  // in double quotes; one holding both kinds gets single quotes, with its single ones escaped.
  for (const auto& cp : cps) {
    single = single || cp.c == '\'';
    dbl = dbl || cp.c == '"';
  }
  const char32_t quote = single && !dbl ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += static_cast<char>(quote);
  for (const auto& cp : cps) {
    const char32_t c = cp.c;
    // The quote that was not chosen needs no escape and passes through the plain ASCII branch
    // below.
    if (c == quote || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < ' ' || c == 0x7F) {
      append_hex(out, "\\x", c, 2);
    } else if (c < 0x7F) {
      out += static_cast<char>(c);
    } else if (is_printable(c)) {
      if (c == 0xFFFD) {
        out += kReplacement;  // also stands for bytes that were not UTF-8
      } else {
        // Copies the source bytes of the character, which avoids encoding the code point again.
        out.append(text.substr(cp.begin, cp.end - cp.begin));
      }
    } else if (c <= 0xFF) {
      append_hex(out, "\\x", c, 2);
    } else if (c <= 0xFFFF) {
      append_hex(out, "\\u", c, 4);
    } else {
      append_hex(out, "\\U", c, 8);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

std::string repr_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // No separator before the first item; an empty list gives "[]".
    if (i) out += ", ";
    out += repr_str(items[i]);
  }
  return out + "]";
}

}  // namespace tarvo::pytext
