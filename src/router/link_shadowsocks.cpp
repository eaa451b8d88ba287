// Shadowsocks links: the SIP002 form (user information in Base64 or as plain text with
// percent-escapes, then "@host:port") and the legacy form (Base64 of "method:password@host:port").
// The link is cut at "#", "?", "@" and ":" by hand, so a "/" after the port is no separator.
#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "router/share_links.hpp"

namespace tarvo::router {
namespace {

using pyjson::Json;

constexpr std::string_view PLUGIN_REFUSED =
    "This Shadowsocks link uses a plugin (obfs/v2ray-plugin) -- not supported, the plugin binary "
    "isn't installed on this server.";

// Base64 in either alphabet, padded here, decoding to UTF-8; nothing otherwise.
std::optional<std::string> base64_text(std::string_view text) {
  // Text with a byte outside ASCII can't be Base64, so it is turned away before the decoder sees
  // it.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::string padded(text);
  // Pads to a multiple of four: 10 characters get two "=", while 8 get none, so text that already
  // carries its padding stays as it is.
  padded.append((4 - text.size() % 4) % 4, '=');
  std::optional<std::string> out = crypto::urlsafe_b64decode(padded);
  if (!out || !pytext::is_utf8(*out)) return std::nullopt;
  return out;
}

struct Cut {
  std::string head;
  std::string tail;
};

// `text` cut at the first (or last) `sep`; nothing when it holds none.
std::optional<Cut> cut(std::string_view text, char sep, bool last = false) {
  const auto at = last ? text.rfind(sep) : text.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  // The separator lands in neither half. When it is the last character the tail is empty, as
  // "host:" gives "host" and "".
  return Cut{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

// Turns a missing separator into an exception, which the parser's catch reports as a failure with
// this text.
Cut need(std::optional<Cut> parts, const char* what) {
  if (!parts) throw ShareLinkError(what);
  return std::move(*parts);
}

}  // namespace

ShareLinkResult routing_parse_shadowsocks(std::string_view url) {
  try {
    std::string rest(url.size() > 5 ? url.substr(5) : std::string_view());
    std::string name;
    // The name goes first, so a "?" or "@" inside it can't be mistaken for the start of the query
    // or of the address.
    if (auto parts = cut(rest, '#')) {
      rest = parts->head;
      name = percent_decode(parts->tail);
    }
    std::string query;
    if (auto parts = cut(rest, '?')) {
      rest = parts->head;
      query = parts->tail;
    }
    Cut credentials, address;
    // Cutting at the last "@" keeps one inside a plain password: "m:p@q@h:1" gives "m:p@q" and
    // "h:1".
    if (auto parts = cut(rest, '@', true)) {
      std::optional<Cut> decoded;
      // Base64 is tried first. If it doesn't decode, or decodes to text without ":", the same part
      // is read as percent-escaped plain text. The first ":" ends the method, so the password may
      // hold more of them.
      if (std::optional<std::string> text = base64_text(parts->head)) decoded = cut(*text, ':');
      credentials = decoded ? std::move(*decoded)
                            : need(cut(percent_decode(parts->head), ':'),
                                   "no ':' between the method and the password");
      // The last ":" is the one before the port, so "[::1]:8388" gives "[::1]" and "8388"; the
      // brackets are stripped when the server is written.
      address = need(cut(parts->tail, ':', true), "no ':' between the server and the port");
    } else {
      const std::optional<std::string> text = base64_text(rest);
      if (!text) throw ShareLinkError("the link is not valid Base64");
      Cut whole = need(cut(*text, '@', true), "no '@' before the server");
      credentials = need(cut(whole.head, ':'), "no ':' between the method and the password");
      address = need(cut(whole.tail, ':', true), "no ':' between the server and the port");
    }
    std::string tag = name.empty() ? generated_tag("ss-") : name;
    // The query is decoded before the search, so "plugin%3D" is found too. This refusal is
    // returned directly and carries no "Invalid Shadowsocks link" prefix.
    if (!query.empty() && percent_decode(query).find("plugin=") != std::string::npos) {
      return ShareLinkFailure{std::string(PLUGIN_REFUSED)};
    }
    const std::optional<int64_t> port = pytext::to_int(address.tail);
    if (!port) throw ShareLinkError("the port is not a number: " + pytext::repr_str(address.tail));
    Json outbound = Json::object();
    outbound["type"] = "shadowsocks";
    outbound["tag"] = tag;
    outbound["server"] = pytext::strip(address.head, "[]");
    outbound["server_port"] = *port;
    outbound["method"] = credentials.head;
    outbound["password"] = credentials.tail;
    return ShareLinkOutbound{std::move(tag), std::move(outbound)};
  } catch (const std::exception& e) {
    return ShareLinkFailure{std::string("Invalid Shadowsocks link: ") + e.what()};
  }
}

}  // namespace tarvo::router
