/*
 * Turns a session object into signed, time-stamped cookie text and back. append_encoded writes the
 * payload and time, then signs that exact encoded text; decode checks the signature over the same
 * text before it decodes or parses any of it, then checks the age. Both sides must agree on the
 * dots, the byte order and the unpadded Base64. lasting_cookie stands apart and signs nothing.
 */
#include "http/session_cookie.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/crypto.hpp"
#include "base/timeutil.hpp"
#include "http/files.hpp"

namespace tarvo::http {
namespace {

std::optional<std::string> decode_part(std::string_view part) {
  // Only the URL-safe alphabet: urlsafe_b64decode alone would skip stray characters.
  for (char c : part) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  std::string padded(part);
  while (padded.size() % 4) padded += '=';
  return crypto::urlsafe_b64decode(padded);
}

// Whether dumps() writes `text` as it is between its quotes: printable ASCII without quotes
// or backslashes.
bool plain(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second. Text beyond ASCII is thus left to dumps().
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// The compact JSON text of a session whose keys and values are all plain texts (a visitor's
// session holding its token, say): what dumps() writes for it, written here without its
// writer. False for any other session, `out` then left as it was.
bool append_plain_json(std::string& out, const pyjson::Json& session) {
  const std::size_t start = out.size();
  out += '{';
  for (auto it = session.begin(); it != session.end(); ++it) {
    const pyjson::Json& value = it.value();
    if (!value.is_string() || !plain(it.key()) || !plain(value.get_ref<const std::string&>())) {
      // Takes back what was written so far: {"a":"x","n":1} has already put out {"a":"x" when the
      // number is met.
      out.resize(start);
      return false;
    }
    if (it != session.begin()) out += ',';
    out += '"';
    out += it.key();
    out += "\":\"";
    out += value.get_ref<const std::string&>();
    out += '"';
  }
  out += '}';
  return true;
}

std::string_view bytes_of(const std::array<unsigned char, 32>& mac) {
  return {reinterpret_cast<const char*>(mac.data()), mac.size()};
}

}  // namespace

// The signing key is derived from the secret and this fixed label. Changing either one makes
// cookies already issued fail in decode().
SessionCookie::SessionCookie(std::string_view secret_key)
    : mac_(crypto::hmac_sha256(secret_key, "tarvo.session-cookie")) {}

std::string SessionCookie::sign(std::string_view data) const {
  std::array<unsigned char, 32> mac;
  mac_.digest_into(data, mac);
  std::string out;
  crypto::append_urlsafe_b64_unpadded(out, bytes_of(mac));
  return out;
}

std::string SessionCookie::encode(const pyjson::Json& session,
                                  std::optional<double> signed_at) const {
  std::string out;
  append_encoded(out, session, signed_at);
  return out;
}

void SessionCookie::append_encoded(std::string& out, const pyjson::Json& session,
                                   std::optional<double> signed_at) const {
  // One buffer per thread keeps its capacity between calls without a lock, so it must be emptied
  // first.
  thread_local std::string payload;
  payload.clear();
  if (!session.is_object() || !append_plain_json(payload, session)) {
    pyjson::DumpOptions compact;
    compact.separators = pyjson::Separators{",", ":"};
    payload = pyjson::dumps(session, compact);
  }
  auto seconds = static_cast<uint64_t>(std::floor(signed_at.value_or(timeutil::now())));
  char stamp_bytes[8];
  // Highest byte first, as decode() rebuilds it: 258 gives six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) stamp_bytes[i] = static_cast<char>((seconds >> (56 - 8 * i)) & 0xFF);
  // payload "." stamp "." signature of both, each in unpadded URL-safe Base64.
  const std::size_t start = out.size();
  // Counts padded lengths, slightly more than is written: a 10-byte payload reserves 16 and uses
  // 14, the stamp 12 and 11, the signature 44 and 43.
  out.reserve(start + (payload.size() + 2) / 3 * 4 + 12 + 2 + 44);
  crypto::append_urlsafe_b64_unpadded(out, payload);
  out += '.';
  crypto::append_urlsafe_b64_unpadded(out, std::string_view(stamp_bytes, 8));
  std::array<unsigned char, 32> mac;
  // Signs from start on, since out may already hold a prefix such as the cookie's name. The dot
  // before the signature is added afterwards and so is not covered, matching what decode() cuts
  // off.
  mac_.digest_into(std::string_view(out).substr(start), mac);
  out += '.';
  crypto::append_urlsafe_b64_unpadded(out, bytes_of(mac));
}

std::optional<pyjson::Json> SessionCookie::decode(std::string_view cookie, double max_age) const {
  auto last = cookie.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view data = cookie.substr(0, last);
  // The comparison takes the same time wherever the signatures differ, and the steps below run
  // only on text signed with this key.
  if (!crypto::constant_time_equals(sign(data), cookie.substr(last + 1))) return std::nullopt;
  auto middle = data.rfind('.');
  if (middle == std::string_view::npos) return std::nullopt;
  auto stamp = decode_part(data.substr(middle + 1));
  auto payload = decode_part(data.substr(0, middle));
  if (!stamp || stamp->size() != 8 || !payload) return std::nullopt;
  uint64_t seconds = 0;
  for (unsigned char b : *stamp) seconds = (seconds << 8) | b;
  double age = timeutil::now() - static_cast<double>(seconds);
  if (age > max_age || age < -60) return std::nullopt;  // a minute of clock skew is tolerated
  // A valid signature does not prove that the payload is JSON, so a parse error gives nothing too.
  try {
    auto session = pyjson::loads(*payload);
    if (!session.is_object()) return std::nullopt;
    return session;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Name and value go in as given, unsigned and unescaped, so the caller passes text that is valid
// in a cookie.
std::string lasting_cookie(const Request& request, std::string_view name, std::string_view value,
                           double lifetime) {
  std::string cookie = std::string(name) + "=" + std::string(value) +
                       "; Expires=" + http_date(timeutil::now() + lifetime);
  if (request.secure) cookie += "; Secure";
  return cookie + "; HttpOnly; Path=/; SameSite=Lax";
}

}  // namespace tarvo::http
