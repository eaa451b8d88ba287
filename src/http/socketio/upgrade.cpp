// The WebSocket handshake of the live channel: a session's WebSocket, opened straight away or
// as the upgrade of a polling session; the HTTP server hands the connection over after the
// 101 answer.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/crypto.hpp"
#include "http/socketio/connection.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"
#include "http/upgraded.hpp"

namespace tarvo::http::socketio {

namespace {

// The fixed value from the WebSocket standard that both ends append to the key; with any other,
// clients refuse the handshake.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A comma-separated header value holds the token (case-insensitively).
bool has_token(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade" the first pass compares "keep-alive", the second " Upgrade" trimmed
  // to "Upgrade", which matches "upgrade". Whole items are compared, so "upgrades" would not
  // match.
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(beast::string_view(item.data(), item.size()),
                       beast::string_view(token.data(), token.size())))
      return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// With a session this upgrades a polling one; with null it opens a new session directly on the
// WebSocket.
Response Core::open_websocket(const Request& request, std::shared_ptr<Session> s) {
  std::string key = request.header("Sec-WebSocket-Key");
  // Checked before any state is touched, so a malformed handshake neither claims a session nor
  // opens one. A 16-byte key in base64 is 24 characters long, hence the bound.
  bool valid = request.method == "GET" && request.version == 11 &&
               request.headers.contains("Host") &&
               has_token(request.header("Connection"), "upgrade") &&
               has_token(request.header("Upgrade"), "websocket") && !key.empty() &&
               key.size() <= 24 && request.header("Sec-WebSocket-Version") == "13";
  if (!valid) return engine_error(3, "Bad request");
  if (s) {
    std::lock_guard lock(s->mutex);
    // Test and claim share one lock, so of two simultaneous upgrades just one gets through. The
    // claim also exempts the session from beat()'s idle check while it isn't polling.
    if (s->websocket || s->ws_claimed || s->closed) return engine_error(3, "Bad request");
    s->ws_claimed = true;
  } else {
    s = open_session(request, true);
    if (!s) return full();
  }
  // The request is rebuilt in Beast's own type for the WebSocket layer, and shared so that it
  // lives on until the takeover. insert() keeps repeated header names as separate fields, where
  // set() would replace them.
  auto head =
      std::make_shared<bhttp::request<bhttp::empty_body>>(bhttp::verb::get, request.target, 11);
  for (const auto& [name, value] : request.headers.items()) head->insert(name, value);

  Response response;
  response.status = 101;
  response.headers.add("Upgrade", "websocket");
  response.headers.add("Connection", "Upgrade");
  response.headers.add("Sec-WebSocket-Accept",
                       crypto::b64encode(crypto::sha1(key + std::string(kWebSocketGuid))));
  // Runs once the connection is handed over, after the 101. The captures keep the core and the
  // session alive until then, and the Connection isn't created before it.
  response.takeover = [core = shared_from_this(), s, head](std::unique_ptr<Upgraded> upgraded) {
    std::make_shared<Connection>(core, s, std::move(*upgraded))->start(head);
  };
  return response;
}

}  // namespace tarvo::http::socketio
