#pragma once
// URL rules with werkzeug-style variables, matched against request paths and built back into
// URLs from endpoint names. Rules are added while the process starts; matching and building are
// safe from many threads once registration is over.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::http {

using Handler = std::function<Response(Request&)>;
// A guard runs before the handler and may answer instead of it.
using Guard = std::function<std::optional<Response>(Request&)>;
// True when the rule's guard and handler answer this request without waiting on anything (the
// database, a command, a node, a file of unknown size), so it may run on a socket thread.
using Nonblocking = std::function<bool(const Request&)>;
inline bool always_nonblocking(const Request&) {
  return true;
}

struct Rule {
  std::vector<std::string> methods;  // empty: GET only
  std::string rule;                  // "/users/<username>", "/files/<path:name>", "/n/<int:id>"
  std::string endpoint;
  Handler handler;
  Guard guard{};
  // Strict: the path must match exactly. Lenient: one trailing '/' more or less also matches.
  bool strict_slashes = true;
  // The largest body the rule takes (uploads); 0: the App's default.
  std::uint64_t max_body = 0;
  // The answer to a larger body, in the form the rule's handler answers in; unset: the
  // server's own 413.
  Handler too_large{};
  // Unset: every request of the rule is handled on a worker thread.
  Nonblocking nonblocking{};
  // The rule's answers are JSON: so are the answers made in its place (a body too large, a full
  // disk, an outage, a refused write, an error), whatever the client asks for. Otherwise those
  // are JSON only under the API's paths or for a client that sends or asks for JSON.
  bool answers_json = false;
};

// url_for could not build a URL: no rule of the endpoint takes the given variables.
class BuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value as url_for writes it into a path variable (letters, digits, "_.-~" and
// "!$&'()*+,/:;=@" kept, every other byte %XX): for paths of rules this router does not hold.
std::string quote_path_variable(std::string_view value);

struct RouteMatch {
  enum class Kind { found, not_found, method_not_allowed, redirect };
  Kind kind = Kind::not_found;
  const Rule* rule = nullptr;        // found
  RouteArgs args;                    // found
  std::vector<std::string> allowed;  // found and method_not_allowed: every method of the path
  std::string location;              // redirect: the canonical path (308)
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a rule. Throws std::invalid_argument for a malformed rule text or an unknown
  // converter. A rule registered first wins over a later one of the same text and method.
  void add(Rule rule);
  void add(std::vector<std::string> methods, std::string rule, std::string endpoint,
           Handler handler, Guard guard = {}, bool strict_slashes = true);
  // Marks every rule of an endpoint registered so far (before serving starts). Throws
  // std::invalid_argument when the endpoint has no rule.
  void set_nonblocking(std::string_view endpoint, Nonblocking when);
  // Whether any rule registered so far belongs to the endpoint.
  bool has_endpoint(std::string_view endpoint) const;

  // Matches a decoded path. GET rules take HEAD too; OPTIONS is allowed wherever a path
  // matches. A path with runs of slashes that matches only once they are merged, and a path
  // missing the trailing slash of a strict rule, give a redirect.
  RouteMatch match(std::string_view method, std::string_view path) const;

  // Routes a request: 404, 405 (with Allow), 308 redirects and automatic OPTIONS answers are
  // made here; otherwise the rule's guard runs and, unless it answered, the handler. Sets
  // request.endpoint and request.view_args.
  Response dispatch(Request& request) const;
  // The same for a match already made for this request, whose endpoint and variables are
  // already in request.endpoint and request.view_args (a before-request hook may have changed
  // the variables; the handler sees them as they are).
  Response respond(Request& request, RouteMatch match) const;

  // The path of an endpoint's rule with its variables filled in (values URL-quoted); the other
  // arguments become the query string. Throws BuildError.
  std::string url_for(std::string_view endpoint,
                      const std::vector<std::pair<std::string, std::string>>& args = {}) const;

  struct Compiled;

 private:
  // The rules that match this very path (no merging of slashes, no added slash); with
  // `only_strict_trailing`, only strict rules that end in '/'.
  RouteMatch match_exact(std::string_view method, std::string_view path,
                         bool only_strict_trailing = false) const;

  // A hash of text keys that looks up by string_view.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Bucket = std::vector<const Compiled*>;

  std::vector<std::unique_ptr<Compiled>> rules_;  // registration order
  std::vector<const Compiled*> order_;            // matching order
  // Rules without variables by every path they match, each list in matching order; they come
  // before any rule with variables in that order, so a path found here needs no pattern.
  std::unordered_map<std::string, Bucket, TextHash, std::equal_to<>> exact_;
  std::vector<const Compiled*> patterns_;  // the rules with variables, in matching order
};

}  // namespace tarvo::http
