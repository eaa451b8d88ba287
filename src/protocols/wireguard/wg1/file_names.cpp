#include "protocols/wireguard/wg1/file_names.hpp"

#include <unicode/utf8.h>

#include <string_view>
#include <vector>

#include "base/pytext.hpp"

namespace tarvo::wireguard {
namespace {

constexpr std::string_view TUNNEL_SEPARATOR = " - ";
constexpr size_t DOWNLOAD_NAME_MAX_UNICODE = 180;
constexpr size_t DOWNLOAD_NAME_MAX_ASCII = 15;

// One character of a text and its bytes (an ill-formed byte sequence counts as one character
// that is neither a control character nor white space).
struct Char {
  int32_t code;
  std::string_view bytes;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(data, i, length, c);
    out.push_back({c, text.substr(start, i - start)});
  }
  return out;
}

bool is_control(int32_t c) {
  return (c >= 0 && c <= 0x1f) || c == 0x7f;
}

size_t length_of(std::string_view text) {
  return chars_of(text).size();
}

// The first `limit` characters when the text is longer, then what `trim` names removed at
// the end (null: white space).
std::string cut(const std::string& text, size_t limit, const char* trim) {
  if (length_of(text) <= limit) return text;
  std::string head = pytext::head(text, limit);
  return trim ? pytext::rstrip(head, trim) : pytext::rstrip(head);
}

std::string name_part(const std::optional<std::string>& value, const std::string& fallback,
                      bool strict) {
  const std::string start = value ? *value : fallback;
  std::string out;
  bool space_pending = false;
  for (const Char& ch : chars_of(start)) {
    if (is_control(ch.code)) continue;
    if (strict && (ch.code == '"' || ch.code == ';')) continue;
    if (ch.code >= 0 && pytext::is_space(static_cast<char32_t>(ch.code))) {
      space_pending = true;
      continue;
    }
    if (space_pending && !out.empty()) out += ' ';
    space_pending = false;
    if (ch.code == '/' || ch.code == '\\' || ch.code == ':') {
      out += '-';
    } else {
      out += ch.bytes;
    }
  }
  if (out.empty()) out = fallback;
  return cut(out, WG1_NAME_PART_MAX, nullptr);
}

// The member's text; null when the entry lacks it.
std::optional<std::string> member_text(const pyjson::Json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  return it == entry.end() ? std::nullopt : wg1_name_text(*it);
}

bool is_direct(const std::optional<std::string>& type) {
  return type == "main" || type == "node";
}
bool is_tunnel(const std::optional<std::string>& type) {
  return type == "main_tunnel" || type == "node_tunnel";
}

bool is_download_char(int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

std::string wg1_safe_part(const std::optional<std::string>& value, const std::string& fallback) {
  return name_part(value, fallback, false);
}

std::string wg1_strict_safe_part(const std::optional<std::string>& value,
                                 const std::string& fallback) {
  return name_part(value, fallback, true);
}

std::optional<std::string> wg1_name_text(const pyjson::Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return pytext::str(value);
}

std::string build_wg1_filename(const std::optional<std::string>& username,
                               const std::optional<std::string>& server_type,
                               const std::optional<std::string>& display_name,
                               const std::optional<std::string>& endpoint_id) {
  const std::string type = server_type.value_or("");
  const std::string id = endpoint_id.value_or("");
  const std::string user = wg1_safe_part(username, "user");
  if (is_direct(server_type)) return user + "-" + wg1_safe_part(display_name, type) + ".conf";
  if (is_tunnel(server_type)) {
    std::string left, right;
    const std::string name = display_name.value_or("");
    if (size_t at = name.find(TUNNEL_SEPARATOR); !name.empty() && at != std::string::npos) {
      left = name.substr(0, at);
      right = name.substr(at + TUNNEL_SEPARATOR.size());
    } else {
      left = name.empty() ? type : name;
      right = id;
    }
    return user + "-" + wg1_safe_part(left, type) + "-" + wg1_safe_part(right, id) + ".conf";
  }
  return user + "-" + wg1_safe_part(display_name, type) + "-" + wg1_safe_part(endpoint_id, "id") +
         ".conf";
}

std::string build_wg1_filename_from_server(const std::optional<std::string>& username,
                                           const pyjson::Json& server, const std::string& suffix) {
  const std::string user = wg1_strict_safe_part(username, "user");
  const std::optional<std::string> type = member_text(server, "server_type");
  std::string name = member_text(server, "name").value_or("");
  if (name.empty()) name = type && !type->empty() ? *type : "wg";
  const std::string tag = suffix.empty() ? "" : "-" + suffix;
  if (is_direct(type)) return user + "-" + wg1_strict_safe_part(name, *type) + tag + ".conf";
  if (is_tunnel(type)) {
    std::string left = name, right;
    if (size_t at = name.find(TUNNEL_SEPARATOR); at != std::string::npos) {
      left = name.substr(0, at);
      right = name.substr(at + TUNNEL_SEPARATOR.size());
    } else {
      right = member_text(server, "endpoint_id").value_or("");
      if (right.empty()) right = "tunnel";
    }
    return user + "-" + wg1_strict_safe_part(left, "srv") + "-" +
           wg1_strict_safe_part(right, "tunnel") + tag + ".conf";
  }
  return user + "-" + wg1_strict_safe_part(name, "wg") + tag + ".conf";
}

std::string wg1_download_part(const std::optional<std::string>& value, const std::string& fallback,
                              bool allow_utf8) {
  if (!value) return fallback;
  std::string kept;
  for (const Char& ch : chars_of(*value)) {
    if (allow_utf8) {
      if (!is_control(ch.code)) kept += ch.bytes;
    } else if (ch.code == ' ') {
      kept += '-';
    } else if (is_download_char(ch.code)) {
      kept += ch.bytes;
    }
  }
  std::string out;
  for (const Char& ch : chars_of(kept)) {
    if (ch.code == '"' || ch.code == ';') continue;
    const bool dash = ch.code == '/' || ch.code == '\\' || ch.code == ':' || ch.code == '-';
    if (dash && !out.empty() && out.back() == '-') continue;
    out += dash ? std::string_view("-") : ch.bytes;
  }
  out = pytext::strip(out, "-");
  if (out.empty()) out = fallback;
  return cut(out, WG1_NAME_PART_MAX, "-");
}

std::string wg1_download_filename(const std::string& username, const std::string& main_name,
                                  const std::string& node_name, bool allow_utf8) {
  std::vector<std::string> parts{wg1_download_part(username, "user", allow_utf8)};
  if (!main_name.empty()) parts.push_back(wg1_download_part(main_name, "server", allow_utf8));
  if (!node_name.empty()) parts.push_back(wg1_download_part(node_name, "node", allow_utf8));
  std::string joined;
  std::string previous;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string folded = pytext::lower(parts[i]);
    if (i > 0 && folded == previous) continue;
    if (i > 0) joined += '-';
    joined += parts[i];
    previous = folded;
  }
  joined = cut(joined, allow_utf8 ? DOWNLOAD_NAME_MAX_UNICODE : DOWNLOAD_NAME_MAX_ASCII, "- ");
  return joined + ".conf";
}

std::string wg1_ascii_file_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (is_download_char(static_cast<unsigned char>(c))) out += c;
  }
  return out.empty() || out == ".conf" ? "wireguard.conf" : out;
}

std::string wg1_interface_file_name(const std::string& name) {
  constexpr std::string_view suffix = ".conf";
  const std::string plain = wg1_ascii_file_name(name);
  if (!plain.ends_with(suffix)) return plain;
  // wg-quick takes the name before ".conf" as the interface name, which it allows 15
  // characters: a longer one is cut as the ASCII mode cuts its names. A leading "-" (what is
  // left of a name whose first part had no ASCII letter) would reach wireguard-go and ip as an
  // option, and "." or ".." name no interface: those lead characters go.
  std::string stem = pytext::lstrip(plain.substr(0, plain.size() - suffix.size()), "-.");
  stem = cut(stem, DOWNLOAD_NAME_MAX_ASCII, "-");
  return stem.empty() ? "wireguard.conf" : stem + std::string(suffix);
}

}  // namespace tarvo::wireguard
