#pragma once
// The Cookie header of a signed-in main admin's session, for benchmarks that send requests
// through the session guard.
#include <string>

#include "http/response.hpp"
#include "http/session.hpp"

namespace tarvo::bench {

inline std::string main_admin_cookie(http::Sessions& sessions) {
  http::Request seed;
  http::session(seed).set("logged_in", true);
  http::session(seed).set("user_role", "main_admin");
  http::Response seeded;
  sessions.save(seed, seeded);
  std::string set_cookie = seeded.headers.value("Set-Cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

}  // namespace tarvo::bench
