/*
 * Carries a JSON record from one request to the next inside a signed cookie. The load hook decodes
 * the cookie into request.session, code in between reads and changes it through session(), and the
 * save hook signs it into a Set-Cookie header. The modified flag links the two ends: a session
 * neither changed nor permanent sends no header. Flash messages use the same record, and one
 * atomic lifetime serves both the age check and the expiry.
 */
#include "http/session.hpp"

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "http/files.hpp"

namespace tarvo::http {
namespace {

constexpr const char* FLASHES_KEY = "_flashes";
constexpr const char* PERMANENT_KEY = "_permanent";
// Names an entry of request.extras, which belongs to one request, whereas the two keys above are
// stored in the session record itself.
constexpr const char* FLASH_CACHE = "session.flashes";

// The attributes after a session cookie's value.
void append_cookie_tail(std::string& cookie, const Request& request) {
  if (request.secure) cookie += "; Secure";
  cookie += "; HttpOnly; Path=/; SameSite=Lax";
}

// The response now depends on the visitor's cookie, so shared caches must take it into account. An
// existing value is kept: "Accept-Encoding" becomes "Accept-Encoding, Cookie".
void add_vary_cookie(Response& response) {
  const std::string* vary = response.headers.get("Vary");
  if (!vary || vary->empty()) {
    response.headers.set("Vary", "Cookie");
  } else if (vary->find("Cookie") == std::string::npos) {
    response.headers.set("Vary", *vary + ", Cookie");
  }
}

}  // namespace

// Data that is not an object is dropped, so data_ stays an object for the key lookups. Loading
// leaves modified_ false, so being loaded does not count as a change.
Session::Session(pyjson::Json data) {
  if (data.is_object()) data_ = std::move(data);
}

bool Session::contains(std::string_view key) const {
  return get(key) != nullptr;
}

const pyjson::Json* Session::get(std::string_view key) const {
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : &*it;
}

std::optional<std::string> Session::get_string(std::string_view key) const {
  const pyjson::Json* value = get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void Session::set(const std::string& key, pyjson::Json value) {
  data_[key] = std::move(value);
  modified_ = true;
}

std::optional<pyjson::Json> Session::pop(std::string_view key) {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  pyjson::Json value = std::move(*it);
  data_.erase(it);
  modified_ = true;
  return value;
}

void Session::clear() {
  data_ = pyjson::Json::object();
  modified_ = true;
}

bool Session::permanent() const {
  const pyjson::Json* value = get(PERMANENT_KEY);
  return value && value->is_boolean() && value->get<bool>();
}

void Session::set_permanent(bool permanent) {
  if (permanent) {
    set(PERMANENT_KEY, true);
  } else {
    pop(PERMANENT_KEY);
  }
}

Session& session(Request& request) {
  if (auto* s = std::any_cast<Session>(&request.session)) return *s;
  request.session = Session();
  return std::any_cast<Session&>(request.session);
}

void flash(Request& request, std::string_view message, std::string_view category) {
  Session& s = session(request);
  pyjson::Json flashes = pyjson::Json::array();
  // The stored list is copied, extended and put back through set(), because get() gives const
  // access and set() marks the change. A stored value that is not an array is replaced by a fresh
  // list.
  if (const pyjson::Json* old = s.get(FLASHES_KEY); old && old->is_array()) flashes = *old;
  flashes.push_back(pyjson::Json::array({std::string(category), std::string(message)}));
  s.set(FLASHES_KEY, std::move(flashes));
}

std::vector<std::pair<std::string, std::string>> get_flashed_messages(Request& request) {
  using Messages = std::vector<std::pair<std::string, std::string>>;
  if (auto it = request.extras.find(FLASH_CACHE); it != request.extras.end()) {
    return std::any_cast<const Messages&>(it->second);
  }
  Messages out;
  Session& s = session(request);
  if (s.contains(FLASHES_KEY)) {
    // Popping marks the session modified, so save() rewrites the cookie without the messages, or
    // expires it if nothing else is left. Later calls in this request therefore need the cached
    // list.
    pyjson::Json flashes = *s.pop(FLASHES_KEY);
    if (flashes.is_array()) {
      for (const auto& item : flashes) {
        if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
          out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
        }
      }
    }
  }
  request.extras[FLASH_CACHE] = out;
  return out;
}

void Sessions::follow_lifetime(std::function<double()> source, double every_seconds) {
  lifetime_source_ = std::move(source);
  refresh_every_ = every_seconds;
  next_refresh_.store(timeutil::monotonic());
  refresh_lifetime();
}

void Sessions::refresh_lifetime() const {
  if (!lifetime_source_) return;
  const double now = timeutil::monotonic();
  double due = next_refresh_.load();
  // The exchange lets one thread claim the refresh and moves the due time before the source is
  // asked. With a period of 60 and a claim at 100, the others pass until 160, even if the source
  // throws.
  if (now < due || !next_refresh_.compare_exchange_strong(due, now + refresh_every_)) return;
  try {
    lifetime_.store(lifetime_source_());
  } catch (const std::exception& e) {
    log::warning("The session lifetime stays {} s: {}", lifetime(), e.what());
  }
}

void Sessions::install(App& app) {
  app.before_request([this](Request& request) -> std::optional<Response> {
    load(request);
    return std::nullopt;
  });
  app.after_request([this](Request& request, Response& response) { save(request, response); });
}

void Sessions::load(Request& request) const {
  std::optional<pyjson::Json> data;
  if (const std::string* value = request.cookies().get(SESSION_COOKIE_NAME)) {
    refresh_lifetime();
    data = cookie_.decode(*value, lifetime());
  }
  request.session = data ? Session(std::move(*data)) : Session();
}

void Sessions::save(Request& request, Response& response) const {
  const auto* s = std::any_cast<Session>(&request.session);
  if (!s || response.cookieless) return;
  const std::string name = SESSION_COOKIE_NAME;
  if (s->empty()) {
    // An empty session that was changed has lost its content, so the browser is told to drop the
    // cookie; an untouched empty one sends nothing.
    if (s->modified()) {
      std::string cookie = name + "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
      append_cookie_tail(cookie, request);
      response.headers.add("Set-Cookie", std::move(cookie));
      add_vary_cookie(response);
    }
    return;
  }
  // A permanent session is signed again even when unchanged, which renews its timestamp and
  // expiry, so its lifetime counts from the latest such response.
  if (!s->modified() && !s->permanent()) return;
  const double now = timeutil::now();
  std::string cookie;
  cookie.reserve(256);
  cookie += name;
  cookie += '=';
  cookie_.append_encoded(cookie, s->data(), now);
  if (s->permanent()) {
    cookie += "; Expires=";
    cookie += http_date(now + lifetime());
  }
  append_cookie_tail(cookie, request);
  response.headers.add("Set-Cookie", std::move(cookie));
  add_vary_cookie(response);
}

}  // namespace tarvo::http
