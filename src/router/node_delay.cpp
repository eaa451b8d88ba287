#include "router/node_delay.hpp"

#include <chrono>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "http/urlcode.hpp"
#include "protocols/singbox/snapshot.hpp"
#include "router/sources.hpp"

namespace tarvo::router {

std::optional<double> routing_clash_proxy_delay(const std::string& tag, int timeout_ms) {
  std::string path = "/proxies/" + http::url_quote(tag, "") +
                     "/delay?timeout=" + std::to_string(timeout_ms) +
                     "&url=" + http::url_quote(connectivity_check_url(), "");
  httpclient::Request request = singbox::singbox_clash_request("GET", path);
  const std::chrono::milliseconds limit(timeout_ms + 3000);
  request.connect_timeout = limit;
  request.read_timeout = limit;
  request.max_redirects = 10;  // the bearer secret is never sent on to another host

  httpclient::Client client;  // nothing pooled between tests
  httpclient::Response response = client.send(request);
  if (!response.answered()) {
    throw RoutingDelayError("sing-box API did not answer: " + response.error_text);
  }
  if (!response.success()) return std::nullopt;
  if (!pytext::is_utf8(response.body)) throw RoutingDelayError("sing-box API reply is not UTF-8");
  pyjson::Json reply;
  try {
    reply = pyjson::loads(response.body);
  } catch (const pyjson::ParseError& e) {
    throw RoutingDelayError(std::string("sing-box API reply is not JSON: ") + e.what());
  }
  if (!reply.is_object()) throw RoutingDelayError("sing-box API reply is not an object");
  auto delay = reply.find("delay");
  if (delay == reply.end() || delay->is_null()) return std::nullopt;
  if (!delay->is_number()) {
    throw RoutingDelayError("sing-box API reply holds no delay number");
  }
  return delay->get<double>();
}

}  // namespace tarvo::router
