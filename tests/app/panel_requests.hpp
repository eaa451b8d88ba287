#pragma once
// Requests of a signed-in browser to the panel behind the real HTTP server on loopback: the
// session cookie signed with the application's secret key and carrying the page's CSRF token,
// the token sent again in X-CSRFToken, and an urlencoded form body.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "http/session_cookie.hpp"
#include "http/urlcode.hpp"

namespace tarvo::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct PanelReply {
  int status = 0;
  std::string location;
  pyjson::Json json;  // the body when it is JSON, else null
};

inline pyjson::Json main_admin_session() {
  return {{"logged_in", true}, {"user_role", "main_admin"}, {"username", "admin"}};
}
inline pyjson::Json sub_admin_session(int64_t id, const std::string& name) {
  return {
      {"logged_in", true}, {"user_role", "sub_admin"}, {"sub_admin_id", id}, {"username", name}};
}

// "session=<cookie>" for the session data with the CSRF token added.
inline std::string session_cookie(const std::string& secret, const std::string& token,
                                  pyjson::Json session) {
  session["csrf_token"] = token;
  return std::string("session=") + http::SessionCookie(secret).encode(session);
}

// Sends the form to the URL with the session (none: no cookie).
inline PanelReply send_panel_request(httpclient::Client& client, const std::string& url,
                                     const std::string& secret, const std::string& token,
                                     const pyjson::Json& session, const Fields& form,
                                     const std::string& method = "POST") {
  httpclient::Request request;
  request.method = method;
  request.url = url;
  for (const auto& [name, value] : form) {
    request.body += (request.body.empty() ? "" : "&") + http::url_quote_plus(name) + "=" +
                    http::url_quote_plus(value);
  }
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.headers.add("X-CSRFToken", token);
  if (!session.is_null()) request.headers.add("Cookie", session_cookie(secret, token, session));
  request.read_timeout = std::chrono::seconds(300);
  httpclient::Response response = client.send(request);
  PanelReply out{response.status, response.headers.get("Location").value_or(""), nullptr};
  if (auto json = response.json()) out.json = *json;
  return out;
}

}  // namespace tarvo::testing
