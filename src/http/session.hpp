#pragma once
// The panel's browser session: a JSON object carried in the signed "session" cookie, loaded
// into Request::session before the other hooks and written back after the view. Flash
// messages live in it under "_flashes" and the permanent mark under "_permanent", as the web
// framework keeps them.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pyjson.hpp"
#include "http/app.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/session_cookie.hpp"

namespace tarvo::http {

inline constexpr const char* SESSION_COOKIE_NAME = "session";
inline constexpr double DEFAULT_SESSION_LIFETIME = 31 * 24 * 3600.0;

// The session record of one request. Every change marks it modified.
class Session {
 public:
  Session() = default;
  explicit Session(pyjson::Json data);

  const pyjson::Json& data() const { return data_; }
  bool contains(std::string_view key) const;
  // The value of a key, or nullptr.
  const pyjson::Json* get(std::string_view key) const;
  // The value as text when it is a string, else nothing.
  std::optional<std::string> get_string(std::string_view key) const;
  void set(const std::string& key, pyjson::Json value);
  // Removes a key; returns its value, or nothing when it was absent.
  std::optional<pyjson::Json> pop(std::string_view key);
  void clear();
  bool empty() const { return data_.empty(); }

  bool permanent() const;
  void set_permanent(bool permanent);
  bool modified() const { return modified_; }
  void mark_modified() { modified_ = true; }

 private:
  pyjson::Json data_ = pyjson::Json::object();
  bool modified_ = false;
};

// The session of a request; an empty one is put in place when none was loaded.
Session& session(Request& request);

// Adds a one-shot message to the session.
void flash(Request& request, std::string_view message, std::string_view category = "message");
// The flashed messages as (category, message) pairs, taken out of the session; repeated calls
// within one request give the same list.
std::vector<std::pair<std::string, std::string>> get_flashed_messages(Request& request);

// The session facility of an App: loads the cookie before every request and sets it after.
class Sessions {
 public:
  explicit Sessions(std::string_view secret_key) : cookie_(secret_key) {}

  // Seconds a cookie stays valid, and the Expires of a permanent session's cookie. One value
  // for the whole application; may be changed while requests run.
  void set_lifetime(double seconds) { lifetime_.store(seconds); }
  double lifetime() const { return lifetime_.load(); }

  // Takes the lifetime from `source`: at once, and again whenever a cookie is read at least
  // `every_seconds` (monotonic) after the last time it was asked; one request asks, the others
  // go on with the current value. A source that throws leaves the lifetime as it is. Call
  // before requests run.
  void follow_lifetime(std::function<double()> source, double every_seconds);

  // Registers the loading hook (call before any hook that reads the session) and the saving
  // hook. The Sessions object must outlive the App.
  void install(App& app);

  // The two hooks by themselves.
  void load(Request& request) const;
  void save(Request& request, Response& response) const;

 private:
  void refresh_lifetime() const;

  SessionCookie cookie_;
  mutable std::atomic<double> lifetime_{DEFAULT_SESSION_LIFETIME};
  std::function<double()> lifetime_source_;
  double refresh_every_ = 0;
  mutable std::atomic<double> next_refresh_{0};
};

}  // namespace tarvo::http
