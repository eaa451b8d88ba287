#pragma once
// Calls a panel application in process with a signed session cookie, and reads back what the
// answer leaves in the session: its flashes and its other keys.
#include <string>

#include "base/pyjson.hpp"
#include "http/app.hpp"
#include "http/session.hpp"

namespace tarvo::web {

struct SessionOutcome {
  int status = 0;
  std::string location;
  std::string body;
  std::string flashes;   // category:message of what the session then holds
  pyjson::Json session;  // the session afterwards; `data` when the answer leaves it alone
};

// `request` (its target, method, headers) sent with a session holding `data` (no cookie when
// null).
inline SessionOutcome call_with_session(http::App& app, http::Sessions& sessions,
                                        http::Request request, const pyjson::Json& data) {
  if (!data.is_null()) {
    http::Request seed;
    for (const auto& [k, v] : data.items()) http::session(seed).set(k, v);
    http::Response seeded;
    sessions.save(seed, seeded);
    std::string cookie = seeded.headers.value("Set-Cookie");
    request.headers.add("Cookie", cookie.substr(0, cookie.find(';')));
  }
  http::Response response = app.handle(request);
  SessionOutcome out{response.status, response.headers.value("Location"), response.body, "", data};
  if (std::string cookie = response.headers.value("Set-Cookie"); !cookie.empty()) {
    http::Request next;
    next.headers.add("Cookie", cookie.substr(0, cookie.find(';')));
    sessions.load(next);
    for (const auto& [category, message] : http::get_flashed_messages(next)) {
      out.flashes += category + ":" + message;
    }
    out.session = http::session(next).data();
    out.session.erase("_permanent");
  }
  return out;
}

}  // namespace tarvo::web
