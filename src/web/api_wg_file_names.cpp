#include "web/api_wg_file_names.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/pytext.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr size_t PART_LIMIT = 60;

// The code point at `at` and its length in bytes; an ill-formed sequence is one byte that is
// not white space.
std::pair<char32_t, size_t> code_point(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = lead < 0x80         ? 1
                  : lead >> 5 == 0x6  ? 2
                  : lead >> 4 == 0xe  ? 3
                  : lead >> 3 == 0x1e ? 4
                                      : 0;
  if (length == 0 || at + length > text.size()) return {0xfffd, 1};
  char32_t value = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if (byte(at + i) >> 6 != 0x2) return {0xfffd, 1};
    value = value << 6 | (byte(at + i) & 0x3f);
  }
  return {value, length};
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : pytext::str(value);
}

// Control characters and the removed punctuation out, separators made "-", white space runs
// made one blank.
std::string cleaned(std::string_view text) {
  std::string out;
  bool in_space = false;
  for (size_t at = 0; at < text.size();) {
    auto [c, length] = code_point(text, at);
    std::string_view piece = text.substr(at, length);
    at += length;
    if (c <= 0x1f || c == 0x7f || c == '"' || c == ';') continue;
    if (pytext::is_space(c)) {
      if (!in_space) out += ' ';
      in_space = true;
      continue;
    }
    in_space = false;
    if (c == '/' || c == '\\' || c == ':') {
      out += '-';
    } else {
      out += piece;
    }
  }
  return pytext::strip(out);
}

size_t length_of(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); ++count) at += code_point(text, at).second;
  return count;
}

const Json& member(const Json& server, const char* key) {
  static const Json none;
  auto it = server.is_object() ? server.find(key) : server.end();
  return server.is_object() && it != server.end() ? *it : none;
}

}  // namespace

std::string api_wg_safe_part(const Json& value, const std::string& fallback) {
  std::string part = value.is_null() ? cleaned(fallback) : cleaned(text_of(value));
  if (part.empty()) part = fallback;
  if (length_of(part) > PART_LIMIT) part = pytext::rstrip(pytext::head(part, PART_LIMIT));
  return part;
}

std::string api_wg_filename_from_server(const std::string& username, const Json& server,
                                        const std::string& suffix) {
  const std::string user_part = api_wg_safe_part(username, "user");
  const Json& type = member(server, "server_type");
  const std::string type_text = type.is_null() ? "" : text_of(type);
  const Json& stored_name = member(server, "name");
  std::string name = pytext::truthy(stored_name) ? text_of(stored_name)
                     : pytext::truthy(type)      ? type_text
                                                 : "wg";
  const std::string tag = suffix.empty() ? "" : "-" + suffix;
  if (type_text == "main" || type_text == "node") {
    return user_part + "-" + api_wg_safe_part(name, type_text) + tag + ".conf";
  }
  if (type_text == "main_tunnel" || type_text == "node_tunnel") {
    std::string left = name;
    std::string right;
    if (size_t split = name.find(" - "); split != std::string::npos) {
      left = name.substr(0, split);
      right = name.substr(split + 3);
    } else {
      const Json& id = member(server, "endpoint_id");
      right = pytext::truthy(id) ? text_of(id) : "tunnel";
    }
    return user_part + "-" + api_wg_safe_part(left, "srv") + "-" +
           api_wg_safe_part(right, "tunnel") + tag + ".conf";
  }
  return user_part + "-" + api_wg_safe_part(name, "wg") + tag + ".conf";
}

}  // namespace tarvo::web
