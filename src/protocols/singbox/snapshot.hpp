#pragma once
// The connection snapshot of the main server's sing-box server (the connection list of its
// Clash-compatible API), shared by every reader through a 2 s cache, and the rules that tie a
// connection to a panel user: the user the inbound authenticated ("inboundUser") when the build
// reports it, else the one user of a single-user inbound.
//
// Every request to the API goes direct (no proxy from the environment) to
// singbox_clash_api_base() and carries "Authorization: Bearer <secret>".
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"

namespace tarvo::singbox {

using Json = pyjson::Json;

// Lifetime of a cached snapshot, in seconds.
inline constexpr double SINGBOX_CLASH_CONN_CACHE_TTL = 2;
// Time limit for connecting to the API and for each read, in milliseconds.
inline constexpr int SINGBOX_CLASH_TIMEOUT_MS = 5000;

// The snapshot could not be fetched: no answer, a time-out, a status other than 2xx, a body that
// is not UTF-8 or not JSON.
class SingboxApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Inbound tag -> the name of its only user.
using TagToUser = std::unordered_map<std::string, std::string>;

// The client of the local sing-box APIs (one for the process; safe from any thread).
httpclient::Client& singbox_local_api_client();
// A request to the Clash API: base address + path, direct, 5 s limits, the bearer header.
httpclient::Request singbox_clash_request(std::string method, std::string_view path);

// The parsed reply of GET /connections, the same object to every caller while it is less than
// 2 s old (counted from just before its request went out); callers only read it. nullptr when
// sing-box answered the JSON value null (kept, but never served from the cache). Throws
// SingboxApiError; a failure leaves the cached snapshot in place but it is not served once
// stale, so the next call asks again. At most one request is in flight at a time.
std::shared_ptr<const Json> singbox_clash_connections_local();

// Inbound tag -> user name for every inbound of the local configuration that has a non-empty tag
// and exactly one user entry with a non-empty name (a later inbound of the same tag replaces an
// earlier one). Never throws: on a malformed document the map built so far.
TagToUser singbox_local_tag_to_single_user();
// The same for a configuration document of the caller's.
TagToUser singbox_tag_to_single_user(const Json& cfg);

// The panel user of one connection: metadata "inboundUser" when non-empty, else the single user
// of the inbound named after the first "/" of metadata "type". nullopt when neither applies.
// Throws std::runtime_error for a connection of another shape (not an object, a "type" that is
// not text).
std::optional<std::string> singbox_conn_username(const Json& conn, const TagToUser& tag_to_user);

// Whether the running build reports "inboundUser": recomputed from every snapshot that lists a
// connection (any connection whose metadata has the member, whatever its value); a null or
// empty snapshot gives the remembered answer (false at start). Throws std::runtime_error for a
// snapshot of another shape.
bool singbox_clash_user_attr_supported(const Json* snapshot);

// A connection's "start" as POSIX seconds: a positive number as it is; RFC 3339 text (any
// fraction, cut to microseconds; "Z" or an offset; local time without one); the current time
// for anything else. Never throws.
double singbox_parse_conn_start(const Json& start_val);

// The inbound tag of metadata "type" ("vless/vless-in" -> "vless-in"; "" without a "/").
std::string singbox_type_tag(std::string_view type);

// Tests: forget the cached snapshot and the remembered attribute answer.
void reset_singbox_clash_conn_cache();
void reset_singbox_clash_user_attr();

}  // namespace tarvo::singbox
