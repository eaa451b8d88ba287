// The door of the live channel: the checks of a request (origin, protocol version, transport,
// session id), the handshake that opens a session and the copy of the opening request that the
// session keeps.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "http/session.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"
#include "http/socketio_packet.hpp"

namespace tarvo::http::socketio {

namespace beast = boost::beast;

namespace {

// The request that opens a session, without its body, for the request preparer.
Request copy_request(const Request& from) {
  Request to;
  to.method = from.method;
  to.set_target(from.target);
  to.headers = from.headers;
  to.remote_addr = from.remote_addr;
  to.remote_port = from.remote_port;
  to.local_port = from.local_port;
  to.arrival_port = from.arrival_port;
  to.secure = from.secure;
  to.version = from.version;
  to.session = from.session;
  to.identity = from.identity;
  to.extras = from.extras;
  return to;
}

// What a session keeps of its prepared opening request: what handlers read, without the header
// fields, the query and what was parsed of them (a few hundred bytes instead of kilobytes).
Request kept_request(Request&& prepared) {
  Request to;
  to.method = std::move(prepared.method);
  to.path = std::move(prepared.path);
  to.target = to.path;
  to.remote_addr = std::move(prepared.remote_addr);
  to.remote_port = prepared.remote_port;
  to.local_port = prepared.local_port;
  to.arrival_port = prepared.arrival_port;
  to.secure = prepared.secure;
  to.version = prepared.version;
  to.session = std::move(prepared.session);
  to.identity = std::move(prepared.identity);
  to.extras = std::move(prepared.extras);
  return to;
}

// The preparer put a signed-in panel session on the request.
bool signed_in(Request& request) {
  if (!request.session.has_value()) return false;
  const pyjson::Json* in = http::session(request).get("logged_in");
  return in && pytext::truthy(*in);
}

// Only pages of the panel itself may open the channel: a browser names the page's origin, and
// another site's page would otherwise ride on the user's session cookie. The origin may be the
// one the request reached or, behind a proxy, the forwarded scheme and host.
bool same_origin(const Request& request) {
  std::string origin = request.header("Origin");
  if (origin.empty()) return true;
  auto first = [](std::string value) {
    value = value.substr(0, value.find(','));
    std::size_t begin = value.find_first_not_of(" \t");
    std::size_t end = value.find_last_not_of(" \t");
    return begin == std::string::npos ? std::string() : value.substr(begin, end - begin + 1);
  };
  auto same = [&](const std::string& scheme, const std::string& host) {
    std::string own = scheme + "://" + host;
    return beast::iequals(beast::string_view(origin), beast::string_view(own));
  };
  std::string scheme = request.secure ? "https" : "http";
  std::string host = request.header("Host");
  if (same(scheme, host)) return true;
  std::string proto = first(request.header("X-Forwarded-Proto"));
  std::string forwarded_host = first(request.header("X-Forwarded-Host"));
  if (proto.empty() && forwarded_host.empty()) return false;
  return same(proto.empty() ? scheme : proto, forwarded_host.empty() ? host : forwarded_host);
}

// A polling session's opening or send: its client comes back on the connection for as long as
// the session polls (a poll's answer is marked in end_poll).
Response kept(Response answer, Session& s) {
  if (answer.status == 200) {
    std::lock_guard lock(s.mutex);
    answer.keeper = s.keeper;
  }
  return answer;
}

}  // namespace

std::optional<Response> Core::handle(Request& request) {
  if (!request.path.starts_with("/socket.io/")) return std::nullopt;
  std::optional<Response> answer = handle_channel(request);
  // The opaque origin's page reads the polling answers too.
  if (answer && opaque_origin(request)) {
    answer->headers.set("Access-Control-Allow-Origin", "*");
  }
  if (answer && !answer->deferred && !answer->takeover) mark(*answer);
  return answer;
}

std::optional<Response> Core::handle_channel(Request& request) {
  if (stopping) return stopped();
  const bool opaque = opaque_origin(request);
  if (!opaque && !same_origin(request)) return forbidden();
  const Args& args = request.args();
  if (args.value("EIO") != "4") return engine_error(5, "Unsupported protocol version");
  std::string transport = args.value("transport");
  if (transport != "polling" && transport != "websocket") {
    return engine_error(0, "Transport unknown");
  }
  std::shared_ptr<Session> s;
  if (const std::string* sid = args.get("sid")) {
    s = find(*sid);
    if (!s) return engine_error(1, "Session ID unknown");
    if (opaque && !s->opaque) return forbidden();
  }
  if (transport == "websocket") return open_websocket(request, std::move(s));
  if (!s) {
    if (request.method != "GET") return engine_error(2, "Bad handshake method");
    s = open_session(request, false);
    if (!s) return full();
    return kept(plain_text(handshake(*s)), *s);
  }
  {
    std::lock_guard lock(s->mutex);
    if (s->websocket) return engine_error(3, "Bad request");
  }
  if (request.method == "GET") return poll(s);
  if (request.method == "POST") return kept(post(s, request), *s);
  return engine_error(3, "Bad request");
}

std::string Core::handshake(const Session& s) const {
  pyjson::Json open = pyjson::Json::object();
  open["sid"] = s.sid;
  open["upgrades"] = s.websocket ? pyjson::Json::array() : pyjson::Json::array({"websocket"});
  open["pingInterval"] = options.ping_interval.count();
  open["pingTimeout"] = options.ping_timeout.count();
  open["maxPayload"] = options.max_payload;
  return "0" + dump_json(open);
}

bool Core::opaque_origin(const Request& request) const {
  return !options.opaque_origin_events.empty() && request.header("Origin") == "null";
}

Response Core::forbidden() {
  return Response::json_text(R"({"code":4,"message":"Forbidden"})", 403);
}

// A client's library reads the handshake's refusal as a transport error and tries again later.
Response Core::full() {
  return engine_error(3, "Too many sessions", 503);
}

Response Core::stopped() {
  return engine_error(3, "Server stopping", 503);
}

std::shared_ptr<Session> Core::open_session(const Request& request, bool over_websocket) {
  Request copy = copy_request(request);
  const bool opaque = opaque_origin(request);
  if (preparer && !opaque) preparer(copy);
  bool in = !opaque && signed_in(copy);
  auto s = std::make_shared<Session>(*this, crypto::token_urlsafe(15),
                                     kept_request(std::move(copy)), over_websocket, in, opaque);
  double now = timeutil::monotonic();
  s->next_ping = now + seconds(options.ping_interval);
  s->idle_deadline = now + seconds(options.ping_timeout);
  s->connect_deadline = now + seconds(options.connect_timeout);
  std::shared_ptr<Session> pushed_out;
  {
    std::lock_guard lock(sessions_mutex);
    if (stopping || !admit(*s, pushed_out)) return nullptr;
    sessions.emplace(s->sid, s);
  }
  if (pushed_out) close(pushed_out, "its place went to a client of a network with fewer sessions");
  return s;
}

}  // namespace tarvo::http::socketio
