// The fast reader: simdjson finds and checks the tokens (UTF-8, escapes, structure) and the
// document is built from them directly.
#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson_fast.hpp"
#include "base/pyjson_read.hpp"
#include "base/pytext.hpp"

namespace tarvo::pyjson::detail {
namespace {

namespace od = simdjson::ondemand;

// Buffers bigger than this are given back after each document instead of kept by the thread.
constexpr size_t kKeepBuffersUpTo = size_t{16} << 20;

bool is_digit(char ch) {
  return ch >= '0' && ch <= '9';
}

std::string_view trim_space(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r'))
    token.remove_suffix(1);
  return token;
}

// A JSON number token as the careful reader holds it: integers as int64 (negative) or uint64,
// anything else, or an integer beyond 64 bits, as a double. Nothing for a token that is no
// number or lies beyond the double range.
std::optional<Json> read_number(std::string_view token, bool keep_number_text) {
  const char* p = token.data();
  const char* end = p + token.size();
  bool negative = p != end && *p == '-';
  if (negative) ++p;
  if (p == end) return std::nullopt;
  if (*p == '0') {
    ++p;
  } else if (is_digit(*p)) {
    while (p != end && is_digit(*p)) ++p;
  } else {
    return std::nullopt;
  }
  bool integer = true;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return std::nullopt;
    while (p != end && is_digit(*p)) ++p;
    integer = false;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return std::nullopt;
    while (p != end && is_digit(*p)) ++p;
    integer = false;
  }
  if (p != end) return std::nullopt;
  const char* first = token.data();
  if (integer && negative) {
    std::int64_t value;
    if (auto [ptr, ec] = std::from_chars(first, end, value); ec == std::errc()) return Json(value);
  } else if (integer) {
    std::uint64_t value;
    if (auto [ptr, ec] = std::from_chars(first, end, value); ec == std::errc()) return Json(value);
  }
  double value;
  auto [ptr, ec] = std::from_chars(first, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (keep_number_text && pytext::float_repr(value) != token) return number_text(token);
  return Json(value);
}

bool scalar_of(std::string_view token, bool keep_number_text, Json& out) {
  if (token == "true" || token == "false") {
    out = token == "true";
  } else if (token == "null") {
    out = nullptr;
  } else if (token == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (token == "Infinity" || token == "-Infinity") {
    out = token[0] == '-' ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
  } else if (auto number = read_number(token, keep_number_text)) {
    out = std::move(*number);
  } else {
    return false;
  }
  return true;
}

class Reader {
 public:
  Reader(bool keep_number_text, std::deque<ObjectMembers>& frames)
      : keep_number_text_(keep_number_text), frames_(frames) {}

  // Reads `value`, nested `depth` lists and objects deep, into `out`; false where the careful
  // reader must take over.
  bool read(od::value value, Json& out, int depth) {
    std::string_view token = value.raw_json_token();
    if (token.empty()) return false;
    switch (token[0]) {
      case '{': {
        od::object object;
        if (depth >= kMaxDepth || value.get_object().get(object)) return false;
        return read_object(object, out, depth + 1);
      }
      case '[': {
        od::array array;
        if (depth >= kMaxDepth || value.get_array().get(array)) return false;
        return read_array(array, out, depth + 1);
      }
      case '"': {
        std::string_view text;
        if (value.get_string().get(text)) return false;
        out = Json::string_t(text);
        return true;
      }
      default:
        return read_scalar(trim_space(token), out);
    }
  }

 private:
  bool read_object(od::object object, Json& out, int depth) {
    if (frames_.size() < static_cast<size_t>(depth)) frames_.resize(depth);
    ObjectMembers& members = frames_[depth - 1];
    members.clear();  // what a document that failed half-way left
    for (auto field : object) {
      std::string_view key;
      od::value value;
      if (field.unescaped_key().get(key) || field.value().get(value)) return false;
      if (!read(value, *members.slot(key), depth)) return false;
    }
    out = Json::object();
    members.finish(out);
    return true;
  }

  bool read_array(od::array array, Json& out, int depth) {
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    for (auto element : array) {
      od::value value;
      if (element.get(value)) return false;
      if (!read(value, items.emplace_back(), depth)) return false;
    }
    return true;
  }

  bool read_scalar(std::string_view token, Json& out) {
    return scalar_of(token, keep_number_text_, out);
  }

  bool keep_number_text_;
  std::deque<ObjectMembers>& frames_;  // one list of members per depth, reused
};

// The fast reader's parser and buffers, kept by the thread from one document to the next.
struct FastBuffers {
  od::parser parser;
  std::string buffer;
  std::deque<ObjectMembers> frames;
};

FastBuffers& fast_buffers() {
  thread_local FastBuffers buffers;
  return buffers;
}

// Runs `read` over the document of `text` (a list or an object), its first value handed over
// as `root`; false where the careful reader must take over: no list or object, a fault, or
// anything after the document.
template <class Read>
bool read_document(std::string_view text, Read&& read) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return false;

  FastBuffers& kept = fast_buffers();
  kept.buffer.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  kept.buffer.assign(text);
  struct GiveBack {
    FastBuffers& kept;
    ~GiveBack() {
      if (kept.buffer.capacity() > kKeepBuffersUpTo) {
        kept.buffer = std::string();
        kept.parser = od::parser();
        kept.frames.clear();
      }
    }
  } give_back{kept};

  od::document doc;
  od::value root;
  if (kept.parser.iterate(kept.buffer.data(), kept.buffer.size(), kept.buffer.capacity())
          .get(doc) ||
      doc.get_value().get(root))
    return false;
  if (!read(root)) return false;
  // Anything after the document is left to the careful reader, which refuses it.
  const char* rest = nullptr;
  return doc.current_location().get(rest) != simdjson::SUCCESS;
}

}  // namespace

std::optional<Json> fast_loads(std::string_view text, bool keep_number_text) {
  Json out;
  if (!read_document(text, [&](od::value root) {
        return Reader(keep_number_text, fast_buffers().frames).read(root, out, 0);
      }))
    return std::nullopt;
  return out;
}

bool fast_read_object_document(std::string_view text,
                               const std::function<bool(od::object object)>& read) {
  return read_document(text, [&](od::value root) {
    od::object object;
    if (!root.raw_json_token().starts_with('{') || root.get_object().get(object)) return false;
    return read(object);
  });
}

bool fast_read(od::value value, Json& out, int depth) {
  return Reader(false, fast_buffers().frames).read(value, out, depth);
}

}  // namespace tarvo::pyjson::detail

namespace tarvo::pyjson {

std::optional<Json> scalar_token(std::string_view token) {
  Json out;
  if (!detail::scalar_of(detail::trim_space(token), false, out)) return std::nullopt;
  return out;
}

}  // namespace tarvo::pyjson
