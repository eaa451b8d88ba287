#include "base/pyjson.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <unicode/utf8.h>

#include "base/pytext.hpp"

namespace tarvo::pyjson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

class Writer {
 public:
  Writer(const DumpOptions& options, std::string& out)
      : out_(out), ascii_(options.ensure_ascii), sort_(options.sort_keys) {
    if (options.indent) {
      indented_ = true;
      indent_.assign(static_cast<size_t>(std::max(*options.indent, 0)), ' ');
    }
    if (options.separators) {
      item_ = options.separators->item;
      key_ = options.separators->key;
    } else {
      item_ = indented_ ? "," : ", ";
      key_ = ": ";
    }
  }

  void value(const Json& v, size_t level) {
    using V = Json::value_t;
    switch (v.type()) {
      case V::null:
        out_ += "null";
        return;
      case V::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case V::number_integer:
        integer(v.get<int64_t>());
        return;
      case V::number_unsigned:
        integer(v.get<uint64_t>());
        return;
      case V::number_float:
        floating(v.get<double>());
        return;
      case V::string:
        string(v.get_ref<const std::string&>());
        return;
      case V::array:
        array(v, level);
        return;
      case V::object:
        object(v, level);
        return;
      case V::binary: {
        const auto& bytes = v.get_binary();
        if (!bytes.has_subtype() || bytes.subtype() != kNumberTextSubtype) break;
        out_.append(bytes.begin(), bytes.end());
        return;
      }
      case V::discarded:
        break;
    }
    throw std::invalid_argument("pyjson: binary values have no JSON form");
  }

  template <typename T>
  void integer(T n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
  }

  void floating(double d) {
    if (std::isnan(d)) {
      out_ += "NaN";
    } else if (std::isinf(d)) {
      out_ += d < 0 ? "-Infinity" : "Infinity";
    } else {
      char text[pytext::kFloatReprMax];
      out_.append(text, pytext::float_repr_chars(d, text));
    }
  }

  void string(std::string_view s);

 private:
  // Opens a nested level: with indent a new line indented one step deeper.
  void open(char bracket, size_t level) {
    out_ += bracket;
    if (indented_) new_line(level + 1);
  }
  void separate(size_t level) {
    out_ += item_;
    if (indented_) new_line(level + 1);
  }
  void close(char bracket, size_t level) {
    if (indented_) new_line(level);
    out_ += bracket;
  }
  void new_line(size_t level) {
    out_ += '\n';
    for (size_t i = 0; i < level; ++i) out_ += indent_;
  }

  void array(const Json& v, size_t level) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    open('[', level);
    bool first = true;
    for (const auto& item : v) {
      if (!first) separate(level);
      first = false;
      value(item, level + 1);
    }
    close(']', level);
  }

  void object(const Json& v, size_t level) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    const auto& members = v.get_ref<const Json::object_t&>();
    open('{', level);
    if (!sort_) {
      // Stored order: no list of the members to make (state files hold many small objects).
      bool first = true;
      for (const auto& member : members) member_of(member, first, level);
    } else {
      std::vector<const Json::object_t::value_type*> order;
      order.reserve(members.size());
      for (const auto& member : members) order.push_back(&member);
      // Byte order of UTF-8 keys is code point order, which is how Python sorts str keys.
      std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* member : order) member_of(*member, first, level);
    }
    close('}', level);
  }

  void member_of(const Json::object_t::value_type& member, bool& first, size_t level) {
    if (!first) separate(level);
    first = false;
    string(member.first);
    out_ += key_;
    value(member.second, level + 1);
  }

  void escape_u(uint32_t unit) {
    char buf[6] = {'\\',
                   'u',
                   kHex[(unit >> 12) & 0xF],
                   kHex[(unit >> 8) & 0xF],
                   kHex[(unit >> 4) & 0xF],
                   kHex[unit & 0xF]};
    out_.append(buf, sizeof buf);
  }

  // Whether an ASCII byte is written as it is.
  bool plain(unsigned char b) const {
    return b >= 0x20 && b != '"' && b != '\\' && (b != 0x7F || !ascii_);
  }

  std::string& out_;
  bool ascii_;
  bool sort_;
  bool indented_ = false;
  std::string indent_;
  std::string item_;
  std::string key_;
};

void Writer::string(std::string_view s) {
  out_ += '"';
  const auto n = static_cast<int64_t>(s.size());
  int64_t i = 0;
  while (i < n) {
    int64_t run = i;
    while (run < n && static_cast<unsigned char>(s[run]) < 0x80 &&
           plain(static_cast<unsigned char>(s[run])))
      ++run;
    out_.append(s.data() + i, static_cast<size_t>(run - i));
    i = run;
    if (i == n) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          escape_u(b);
      }
      continue;
    }
    int64_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(s.data(), i, n, c);
    if (ascii_) {
      if (c > 0xFFFF) {
        escape_u(static_cast<uint32_t>(U16_LEAD(c)));
        escape_u(static_cast<uint32_t>(U16_TRAIL(c)));
      } else {
        escape_u(static_cast<uint32_t>(c));
      }
    } else if (c == 0xFFFD) {
      out_ += "\xEF\xBF\xBD";  // also stands for bytes that were not UTF-8
    } else {
      out_.append(s.data() + start, static_cast<size_t>(i - start));
    }
  }
  out_ += '"';
}

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  Writer writer(options, out);
  writer.value(value, 0);
  return out;
}

void append_dumps(std::string& out, const Json& value) {
  Writer(DumpOptions{}, out).value(value, 0);
}

void append_string(std::string& out, std::string_view text) {
  // Most stored texts need no escape: they go as they are.
  bool plain = true;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    Writer(DumpOptions{}, out).string(text);
    return;
  }
  out += '"';
  out.append(text);
  out += '"';
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    Writer(DumpOptions{}, out).floating(value);
    return;
  }
  char text[pytext::kFloatReprMax];
  out.append(text, pytext::float_repr_chars(value, text));
}

void append_integer(std::string& out, int64_t value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace tarvo::pyjson
