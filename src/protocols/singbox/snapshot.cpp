#include "protocols/singbox/snapshot.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/snapshot_cache.hpp"

namespace tarvo::singbox {
namespace {

RefreshCache<Json>& conn_cache() {
  static RefreshCache<Json> cache(SINGBOX_CLASH_CONN_CACHE_TTL,
                                  [](const Json& value) { return !value.is_null(); });
  return cache;
}

std::atomic<bool> g_user_attr_supported{false};

// The text of a JSON value that should hold text: strings as they are, anything else as Python's
// str() would print it.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : pytext::str(value);
}

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// metadata of a connection; missing, null or empty read as an empty object.
const Json& metadata_of(const Json& conn) {
  if (!conn.is_object()) throw std::runtime_error("sing-box connection is not an object");
  auto it = conn.find("metadata");
  if (it == conn.end() || !pytext::truthy(*it)) return empty_object();
  if (!it->is_object()) throw std::runtime_error("sing-box connection metadata is not an object");
  return *it;
}

// ---- start times ----

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The fraction after "T<hh>:<mm>:<ss>." cut to six digits; the last "T" that fits is taken.
std::string shorten_fraction(const std::string& text) {
  auto fits = [&](size_t t) {
    if (t + 10 >= text.size()) return false;
    const char* p = text.data() + t + 1;
    return is_digit(p[0]) && is_digit(p[1]) && p[2] == ':' && is_digit(p[3]) && is_digit(p[4]) &&
           p[5] == ':' && is_digit(p[6]) && is_digit(p[7]) && p[8] == '.' && is_digit(p[9]);
  };
  for (size_t from = text.size(); from > 0;) {
    size_t t = text.rfind('T', from - 1);
    if (t == std::string::npos) break;
    from = t;
    if (!fits(t)) continue;
    size_t frac = t + 10;
    size_t end = frac;
    while (end < text.size() && is_digit(text[end])) ++end;
    size_t keep = std::min<size_t>(end - frac, 6);
    return text.substr(0, frac + keep) + text.substr(end);
  }
  return text;
}

// Reads exactly n ASCII digits at pos.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  out = v;
  pos += n;
  return true;
}

// Length of the UTF-8 sequence that starts with this byte (1 for anything unexpected).
size_t utf8_len(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// ISO 8601 as the connection list writes it: YYYY-MM-DD, then optionally one separator and
// HH[:MM[:SS[.f{1,6}]]] with an optional +-HH:MM[:SS[.ffffff]] offset.
std::optional<double> parse_iso(std::string_view s) {
  size_t pos = 0;
  timeutil::DateTime dt;
  if (!digits(s, pos, 4, dt.year) || pos >= s.size() || s[pos++] != '-' ||
      !digits(s, pos, 2, dt.month) || pos >= s.size() || s[pos++] != '-' ||
      !digits(s, pos, 2, dt.day))
    return std::nullopt;
  std::optional<int64_t> offset_us;
  if (pos < s.size()) {
    pos += utf8_len(static_cast<unsigned char>(s[pos]));  // the separator
    if (!digits(s, pos, 2, dt.hour)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!digits(s, pos, 2, dt.minute)) return std::nullopt;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!digits(s, pos, 2, dt.second)) return std::nullopt;
        if (pos < s.size() && s[pos] == '.') {
          ++pos;
          size_t start = pos;
          int micro = 0;
          while (pos < s.size() && is_digit(s[pos]) && pos - start < 6)
            micro = micro * 10 + (s[pos++] - '0');
          size_t n = pos - start;
          if (n == 0) return std::nullopt;
          for (size_t i = n; i < 6; ++i) micro *= 10;
          dt.microsecond = micro;
        }
      }
    }
    if (pos < s.size()) {
      char sign = s[pos++];
      if (sign != '+' && sign != '-') return std::nullopt;
      int oh = 0, om = 0, os = 0, ous = 0;
      if (!digits(s, pos, 2, oh) || pos >= s.size() || s[pos++] != ':' || !digits(s, pos, 2, om))
        return std::nullopt;
      if (pos < s.size()) {
        if (s[pos++] != ':' || !digits(s, pos, 2, os)) return std::nullopt;
        if (pos < s.size()) {
          if (s[pos++] != '.' || !digits(s, pos, 6, ous)) return std::nullopt;
        }
      }
      if (pos != s.size() || oh > 23 || om > 59 || os > 59) return std::nullopt;
      int64_t total = ((static_cast<int64_t>(oh) * 60 + om) * 60 + os) * 1000000 + ous;
      offset_us = sign == '-' ? -total : total;
    }
  }
  if (!timeutil::is_valid(dt)) return std::nullopt;
  if (!offset_us) return timeutil::to_epoch(dt);
  int64_t seconds =
      days_from_civil(dt.year, static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day)) *
          86400 +
      dt.hour * 3600 + dt.minute * 60 + dt.second;
  int64_t micros = seconds * 1000000 + dt.microsecond - *offset_us;
  return static_cast<double>(micros) / 1e6;
}

}  // namespace

httpclient::Client& singbox_local_api_client() {
  static httpclient::Client client;
  return client;
}

httpclient::Request singbox_clash_request(std::string method, std::string_view path) {
  httpclient::Request request;
  request.method = std::move(method);
  request.url = singbox_clash_api_base() + std::string(path);
  request.headers.add("Authorization", singbox_clash_authorization());
  request.connect_timeout = std::chrono::milliseconds(SINGBOX_CLASH_TIMEOUT_MS);
  request.read_timeout = std::chrono::milliseconds(SINGBOX_CLASH_TIMEOUT_MS);
  request.proxy.clear();  // direct, whatever the environment names
  return request;
}

std::shared_ptr<const Json> singbox_clash_connections_local() {
  auto snapshot = conn_cache().get([]() -> std::shared_ptr<const Json> {
    httpclient::Response response =
        singbox_local_api_client().send(singbox_clash_request("GET", "/connections"));
    if (!response.answered())
      throw SingboxApiError("sing-box API did not answer: " + response.error_text);
    if (!response.success())
      throw SingboxApiError("sing-box API answered status " + std::to_string(response.status));
    if (!pytext::is_utf8(response.body)) throw SingboxApiError("sing-box API reply is not UTF-8");
    try {
      return std::make_shared<const Json>(pyjson::loads(response.body));
    } catch (const pyjson::ParseError& e) {
      throw SingboxApiError(std::string("sing-box API reply is not JSON: ") + e.what());
    }
  });
  if (snapshot && snapshot->is_null()) return nullptr;
  return snapshot;
}

TagToUser singbox_local_tag_to_single_user() {
  try {
    return singbox_tag_to_single_user(singbox_load_config());
  } catch (const std::exception&) {
    return {};
  }
}

TagToUser singbox_tag_to_single_user(const Json& cfg) {
  TagToUser map;
  try {
    auto inbounds = cfg.find("inbounds");
    if (inbounds == cfg.end() || !pytext::truthy(*inbounds)) return map;
    if (!inbounds->is_array()) return map;
    for (const auto& inbound : *inbounds) {
      if (!inbound.is_object()) return map;
      auto tag = inbound.find("tag");
      auto users = inbound.find("users");
      bool has_users = users != inbound.end() && pytext::truthy(*users);
      if (has_users && !users->is_array()) return map;
      if (tag == inbound.end() || !pytext::truthy(*tag) || !has_users || users->size() != 1)
        continue;
      const Json& user = users->front();
      if (!user.is_object()) return map;
      auto name = user.find("name");
      if (name == user.end() || !pytext::truthy(*name)) continue;
      map[text_of(*tag)] = text_of(*name);
    }
  } catch (const std::exception&) {
  }
  return map;
}

std::string singbox_type_tag(std::string_view type) {
  auto slash = type.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(type.substr(slash + 1));
}

std::optional<std::string> singbox_conn_username(const Json& conn, const TagToUser& tag_to_user) {
  const Json& meta = metadata_of(conn);
  auto user = meta.find("inboundUser");
  if (user != meta.end() && pytext::truthy(*user)) return text_of(*user);
  std::string tag;
  auto type = meta.find("type");
  if (type != meta.end() && pytext::truthy(*type)) {
    if (!type->is_string()) throw std::runtime_error("sing-box connection type is not text");
    tag = singbox_type_tag(type->get_ref<const std::string&>());
  }
  if (tag.empty()) return std::nullopt;
  auto it = tag_to_user.find(tag);
  if (it == tag_to_user.end()) return std::nullopt;
  return it->second;
}

bool singbox_clash_user_attr_supported(const Json* snapshot) {
  const Json* conns = nullptr;
  if (snapshot && pytext::truthy(*snapshot)) {
    if (!snapshot->is_object()) throw std::runtime_error("sing-box snapshot is not an object");
    auto it = snapshot->find("connections");
    if (it != snapshot->end() && pytext::truthy(*it)) {
      if (!it->is_array()) throw std::runtime_error("sing-box connections are not a list");
      conns = &*it;
    }
  }
  if (!conns) return g_user_attr_supported.load();
  for (const auto& conn : *conns) {
    if (metadata_of(conn).contains("inboundUser")) {
      g_user_attr_supported.store(true);
      return true;
    }
  }
  g_user_attr_supported.store(false);
  return false;
}

double singbox_parse_conn_start(const Json& start_val) {
  if (start_val.is_number() || start_val.is_boolean()) {
    double value =
        start_val.is_boolean() ? (start_val.get<bool>() ? 1.0 : 0.0) : start_val.get<double>();
    if (value > 0) return value;
    return timeutil::now();
  }
  if (start_val.is_string() && !start_val.get_ref<const std::string&>().empty()) {
    std::string text;
    for (char c : start_val.get_ref<const std::string&>()) {
      if (c == 'Z')
        text += "+00:00";
      else
        text += c;
    }
    if (auto epoch = parse_iso(shorten_fraction(text))) return *epoch;
  }
  return timeutil::now();
}

void reset_singbox_clash_conn_cache() {
  conn_cache().reset();
}
void reset_singbox_clash_user_attr() {
  g_user_attr_supported.store(false);
}

}  // namespace tarvo::singbox
