#include "router/share_link.hpp"

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "http/urlcode.hpp"

namespace tarvo::router {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The text before the first `sep` and after it; `found` tells whether it was there.
std::pair<std::string_view, std::string_view> partition(std::string_view text, char sep,
                                                        bool* found = nullptr) {
  const auto at = text.find(sep);
  if (found) *found = at != std::string_view::npos;
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

// Python's hostname property: lower-cased before an IPv6 zone's "%", the zone as written.
std::optional<std::string> host_of(std::string_view host) {
  if (host.empty()) return std::nullopt;
  const auto zone = host.find('%');
  if (zone == std::string_view::npos) return pytext::lower(host);
  return pytext::lower(host.substr(0, zone)) + std::string(host.substr(zone));
}

}  // namespace

std::optional<int> SplitLink::port() const {
  if (port_text.empty()) return std::nullopt;
  if (!pytext::is_ascii_digits(port_text)) {
    throw ShareLinkError("Port could not be cast to integer value as " +
                         pytext::repr_str(port_text));
  }
  long value = 0;
  for (char c : port_text) {
    value = value * 10 + (c - '0');
    if (value > 65535) throw ShareLinkError("Port out of range 0-65535");
  }
  return static_cast<int>(value);
}

int SplitLink::port_or_443() const {
  const int value = port().value_or(0);
  return value == 0 ? 443 : value;
}

SplitLink split_share_link(std::string_view link) {
  std::string text;
  text.reserve(link.size());
  for (char c : link) {
    if (c == '\t' || c == '\r' || c == '\n') continue;
    if (text.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    text += c;
  }
  SplitLink out;
  std::string_view rest = text;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    bool valid = true;
    for (char c : rest.substr(0, colon)) valid = valid && is_scheme_char(c);
    if (valid) {
      out.scheme = pytext::lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  std::string_view netloc;
  if (rest.starts_with("//")) {
    const auto end = rest.find_first_of("/?#", 2);
    netloc = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const bool open = netloc.find('[') != std::string_view::npos;
    const bool close = netloc.find(']') != std::string_view::npos;
    if (open != close) throw ShareLinkError("Invalid IPv6 URL");
  }
  bool found = false;
  auto [before_fragment, fragment] = partition(rest, '#', &found);
  out.fragment = fragment;
  out.query = partition(before_fragment, '?').second;

  std::string_view hostinfo = netloc;
  const auto at = netloc.rfind('@');
  if (at != std::string_view::npos) {
    hostinfo = netloc.substr(at + 1);
    auto [user, password] = partition(netloc.substr(0, at), ':', &found);
    out.user = std::string(user);
    if (found) out.password = std::string(password);
  }
  std::string_view host, port;
  if (hostinfo.find('[') != std::string_view::npos) {
    auto [inside, after] = partition(partition(hostinfo, '[').second, ']');
    host = inside;
    port = partition(after, ':').second;
  } else {
    std::tie(host, port) = partition(hostinfo, ':');
  }
  out.host = host_of(host);
  out.port_text = port;
  return out;
}

std::string percent_decode(std::string_view text) {
  return http::url_unquote(text, false);
}

QueryMap read_query(std::string_view query) {
  QueryMap out;
  while (!query.empty()) {
    bool more = false;
    auto [piece, tail] = partition(query, '&', &more);
    query = tail;
    bool has_value = false;
    auto [name, value] = partition(piece, '=', &has_value);
    if (!has_value || value.empty()) continue;
    out[http::url_unquote(name, true)].push_back(http::url_unquote(value, true));
  }
  return out;
}

const std::string* query_first(const QueryMap& qs, std::string_view name) {
  auto it = qs.find(name);
  return it == qs.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::string query_first_or(const QueryMap& qs, std::string_view name, std::string_view fallback) {
  const std::string* value = query_first(qs, name);
  return value ? *value : std::string(fallback);
}

std::string generated_tag(std::string_view prefix) {
  return std::string(prefix) + crypto::token_hex(3);
}

std::string share_link_tag(std::string_view fragment, std::string_view prefix) {
  std::string name = percent_decode(fragment);
  return name.empty() ? generated_tag(prefix) : name;
}

pyjson::Json alpn_list(std::string_view text) {
  pyjson::Json out = pyjson::Json::array();
  while (true) {
    bool more = false;
    auto [piece, tail] = partition(text, ',', &more);
    if (!piece.empty()) out.push_back(std::string(piece));
    if (!more) break;
    text = tail;
  }
  return out;
}

pyjson::Json text_or_null(const std::optional<std::string>& text) {
  return text ? pyjson::Json(*text) : pyjson::Json(nullptr);
}

}  // namespace tarvo::router
