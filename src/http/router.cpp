/*
 * Compiles URL rules into patterns and ordered lists, picks the rule for a method and path, and
 * builds paths back from endpoint names. Registration fills rules_, which owns the compiled rules,
 * while the matching lists only point into it. A request goes from dispatch to match, which tries
 * the path as it came, then with slashes merged, then with a slash added, and on to respond, which
 * runs the guard and handler or makes the answer itself. Nothing here locks, so registration must
 * be over before several threads match.
 */
#include "http/router.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "http/error.hpp"
#include "http/urlcode.hpp"

namespace tarvo::http {

namespace {

enum class Converter { string, integer, path };

// Matching weight of a converter: a lower weight is tried first.
int weight(Converter c) {
  // The gaps between the weights leave room for the 1 or 2 that add() puts on top without changing
  // their order.
  switch (c) {
    case Converter::integer:
      return 50;
    case Converter::string:
      return 100;
    case Converter::path:
      return 200;
  }
  return 100;
}

// One piece of a rule. "/users/<int:id>" gives the literal "/users/" and the integer variable
// "id"; a literal may span several segments and keeps its slashes.
struct Part {
  bool variable = false;
  std::string text;  // literal text, or the variable name
  Converter converter = Converter::string;
};

// Turns each run of slashes into one: "//a///b/" becomes "/a/b/".
std::string merge_slashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// Escapes every ASCII character that is not a letter or digit, '/' included; add() counts on a
// slash taking two characters. Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole.
std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

Converter converter_named(std::string_view name, std::string_view rule) {
  if (name.empty() || name == "default" || name == "string") return Converter::string;
  if (name == "int") return Converter::integer;
  if (name == "path") return Converter::path;
  throw std::invalid_argument("unknown converter '" + std::string(name) + "' in rule " +
                              std::string(rule));
}

// Cuts a rule at its '<' and '>' marks. The text before the first colon inside them names the
// converter, so "<path:name>" gives the converter "path" and the variable "name", and "<name>"
// gives an empty converter name, which means string. An empty variable name, a leading digit or a
// character outside letters, digits and '_' throws.
std::vector<Part> parse_rule(std::string_view rule) {
  std::vector<Part> parts;
  std::size_t i = 0;
  while (i < rule.size()) {
    if (rule[i] == '<') {
      auto close = rule.find('>', i);
      if (close == std::string_view::npos) {
        throw std::invalid_argument("unclosed variable in rule " + std::string(rule));
      }
      std::string_view inner = rule.substr(i + 1, close - i - 1);
      auto colon = inner.find(':');
      std::string_view conv = colon == std::string_view::npos ? "" : inner.substr(0, colon);
      std::string_view name = colon == std::string_view::npos ? inner : inner.substr(colon + 1);
      bool identifier = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                        std::all_of(name.begin(), name.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                        });
      if (!identifier) {
        throw std::invalid_argument("bad variable name in rule " + std::string(rule));
      }
      parts.push_back({true, std::string(name), converter_named(conv, rule)});
      i = close + 1;
    } else {
      auto next = rule.find('<', i);
      if (next == std::string_view::npos) next = rule.size();
      parts.push_back({false, std::string(rule.substr(i, next - i)), Converter::string});
      i = next;
    }
  }
  return parts;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Characters that a built URL keeps unquoted in a path variable and in a query string.
constexpr std::string_view kPathSafe = "!$&'()*+,/:;=@";
// Lacks '&', '=' and '+', which the path set keeps: inside a query they separate fields or stand
// for a space, so a value holding them must have them quoted.
constexpr std::string_view kQuerySafe = "!$'()*,/:;?@";

}  // namespace

// Keeps '/', so a value for a <path:> variable stays several segments, but quotes '?' and '#',
// which would end the path.
std::string quote_path_variable(std::string_view value) {
  return url_quote(value, kPathSafe);
}

// A rule prepared for matching. Entry i of `names` and of `integers` describes group i + 1 of the
// pattern, as group 0 is the whole match.
struct Router::Compiled {
  Rule rule;
  std::vector<Part> parts;
  std::vector<std::string> names;  // variables in group order
  std::vector<bool> integers;      // per variable: an <int:> one
  std::set<std::string, std::less<>> methods;
  std::vector<int> key;  // matching order: per segment, literals before variables
  bool trailing_slash = false;
  bool literal = false;  // no variables: matched by the exact-path table
  std::string prefix;    // literal text every matching path starts with (skips the pattern)
  std::optional<regex::Regex> pattern;

  bool accepts(std::string_view method) const { return methods.contains(method); }
};

// Defined here, where Compiled is complete: destroying the unique_ptrs in rules_ needs the full
// type.
Router::Router() = default;
Router::~Router() = default;

void Router::add(std::vector<std::string> methods, std::string rule, std::string endpoint,
                 Handler handler, Guard guard, bool strict_slashes) {
  add(Rule{std::move(methods), std::move(rule), std::move(endpoint), std::move(handler),
           std::move(guard), strict_slashes});
}

// Each rule of the endpoint gets its own copy of `when`. A rule of the same endpoint added later
// is not marked.
void Router::set_nonblocking(std::string_view endpoint, Nonblocking when) {
  bool found = false;
  for (auto& c : rules_) {
    if (c->rule.endpoint != endpoint) continue;
    c->rule.nonblocking = when;
    found = true;
  }
  if (!found) throw std::invalid_argument("no rule of the endpoint " + std::string(endpoint));
}

bool Router::has_endpoint(std::string_view endpoint) const {
  return std::any_of(rules_.begin(), rules_.end(),
                     [&](const auto& c) { return c->rule.endpoint == endpoint; });
}

// Everything that can refuse the rule's text runs before rules_ is touched, so a rule that throws
// leaves the router as it was.
void Router::add(Rule rule) {
  if (rule.rule.empty() || rule.rule[0] != '/') {
    throw std::invalid_argument("a rule must start with '/': " + rule.rule);
  }
  auto c = std::make_unique<Compiled>();
  std::string text = merge_slashes(rule.rule);
  // The root "/" does not count as having a trailing slash: nothing would be left without it.
  c->trailing_slash = text.size() > 1 && text.back() == '/';
  c->parts = parse_rule(text);
  if (rule.methods.empty()) rule.methods = {"GET"};
  for (const auto& m : rule.methods) c->methods.insert(upper(m));
  if (c->methods.contains("GET")) c->methods.insert("HEAD");

  // Pattern and matching key, segment by segment.
  std::string pattern;
  int segment_key = 0;
  bool segment_literal = false;
  // A segment's key is 0 when it is all literal; otherwise its variable's weight plus 1 if literal
  // text stands beside it, or plus 2 if not. So "/users/new" has {0, 0}, "/users/u<int:id>" {0,
  // 51}, "/users/<int:id>" {0, 52} and "/users/<name>" {0, 102}, and they are tried in that order.
  auto close_segment = [&] {
    c->key.push_back(segment_key == 0 ? 0 : segment_key + (segment_literal ? 1 : 2));
    segment_key = 0;
    segment_literal = false;
  };
  // The rule's opening slash starts the first segment and ends none, so it must not add a key
  // entry.
  bool first = true;
  for (const auto& part : c->parts) {
    if (!part.variable) {
      std::string_view literal = part.text;
      for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '/') {
          if (!first) close_segment();
          first = false;
        } else {
          segment_literal = true;
        }
      }
      pattern += regex_escape(part.text);
      continue;
    }
    int w = weight(part.converter);
    // Several variables in one segment count as the lowest weight: "<int:a>-<b>" takes 50, and the
    // '-' makes it 51.
    segment_key = segment_key == 0 ? w : std::min(segment_key, w);
    c->names.push_back(part.text);
    c->integers.push_back(part.converter == Converter::integer);
    switch (part.converter) {
      case Converter::string:
        // Takes at least one character and stops at a slash, so the variable stays within one
        // segment.
        pattern += "([^/]+)";
        break;
      case Converter::integer:
        pattern += "(\\d+)";
        break;
      case Converter::path:
        // May run across slashes but not begin with one. It is lazy, so in a lenient rule the
        // optional last slash stays out of the value: "/files/a/" gives "a".
        pattern += "([^/].*?)";
        break;
    }
  }
  close_segment();
  // For the lenient "/a/" the pattern "\/a\/" is cut to "\/a" and then ends in "\/?", matching
  // both "/a" and "/a/".
  if (!rule.strict_slashes) {
    // One trailing '/' more or less: drop the rule's own (escaped as two characters).
    if (c->trailing_slash) pattern.resize(pattern.size() - 2);
    if (text.size() > 1) pattern += "\\/?";
  }
  c->pattern.emplace(pattern);
  // A rule starts with '/', so its first part is literal and the prefix of a rule with variables
  // is at least "/".
  if (!c->parts.empty() && !c->parts.front().variable) c->prefix = c->parts.front().text;
  if (!rule.strict_slashes && c->parts.size() == 1 && c->trailing_slash) c->prefix.pop_back();
  // Moved only now, because the steps above still read `rule`; from here on its fields are read
  // through `added`.
  c->rule = std::move(rule);

  c->literal = c->names.empty();

  // Stays valid after the move into rules_: the unique_ptr changes hands but the object keeps its
  // address, also when the vector grows.
  const Compiled* added = c.get();
  rules_.push_back(std::move(c));
  auto by_key = [](const Compiled* a, const Compiled* b) { return a->key < b->key; };
  auto place = [&](std::vector<const Compiled*>& list) {
    // upper_bound puts the rule behind those with an equal key, so the one registered first is
    // tried first.
    list.insert(std::upper_bound(list.begin(), list.end(), added, by_key), added);
  };
  place(order_);
  // A literal rule's key is all zeros and a rule with a variable has a larger entry somewhere, so
  // literal rules sort before the others. That is what lets match_exact read exact_ before
  // patterns_ and still keep the matching order.
  if (!added->literal) {
    place(patterns_);
    return;
  }
  // The paths the rule's pattern matches: its text, or with one trailing '/' more or less.
  if (added->rule.strict_slashes || text.size() == 1) {
    place(exact_[text]);
  } else {
    // The lenient "/a/" and the lenient "/a" both end up in the lists of "/a/" and "/a".
    std::string bare = added->trailing_slash ? text.substr(0, text.size() - 1) : text;
    place(exact_[bare + "/"]);
    place(exact_[std::move(bare)]);
  }
}

namespace {

// An <int:> variable whose digits are beyond a 64-bit integer does not match the rule.
bool integers_fit(const Router::Compiled& c, const regex::Match& m) {
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    if (c.integers[i] && !pytext::to_int(m.group(i + 1))) return false;
  }
  return true;
}

}  // namespace

// The first rule that fits the path and accepts the method wins. Rules that fit only the path add
// their methods to `allowed`, and the search goes on: with GET on "/users/new" and POST on
// "/users/<name>", a POST to "/users/new" reaches the second rule with name "new".
RouteMatch Router::match_exact(std::string_view method, std::string_view path,
                               bool only_strict_trailing) const {
  RouteMatch result;
  std::set<std::string> allowed;
  if (auto bucket = exact_.find(path); bucket != exact_.end()) {
    for (const auto* c : bucket->second) {
      if (only_strict_trailing && !(c->trailing_slash && c->rule.strict_slashes)) continue;
      if (c->accepts(method)) {
        result.kind = RouteMatch::Kind::found;
        result.rule = &c->rule;
        return result;
      }
      allowed.insert(c->methods.begin(), c->methods.end());
    }
  }
  for (const auto* c : patterns_) {
    if (only_strict_trailing && !(c->trailing_slash && c->rule.strict_slashes)) continue;
    // A cheap test that spares most unrelated paths the regular expression.
    if (!path.starts_with(c->prefix)) continue;
    auto m = c->pattern->fullmatch(path);
    // A number too large for the integer rule only skips that rule: "/n/99999999999999999999" can
    // still be taken by a later "/n/<name>".
    if (!m || !integers_fit(*c, *m)) continue;
    if (c->accepts(method)) {
      result.kind = RouteMatch::Kind::found;
      result.rule = &c->rule;
      for (std::size_t i = 0; i < c->names.size(); ++i) {
        // The text as matched, for integer variables too: "007" reaches the handler as "007".
        result.args.set(c->names[i], std::string(m->group(i + 1)));
      }
      allowed.clear();
      return result;
    }
    allowed.insert(c->methods.begin(), c->methods.end());
  }
  if (!allowed.empty()) {
    // The set keeps the list sorted and free of duplicates when several rules share methods.
    allowed.insert("OPTIONS");
    result.kind = RouteMatch::Kind::method_not_allowed;
    result.allowed.assign(allowed.begin(), allowed.end());
  }
  return result;
}

namespace {

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Each later attempt runs only when the ones before it found no rule for the path, so a path that
// matches as it came is never redirected.
RouteMatch Router::match(std::string_view method, std::string_view path) const {
  const bool upper_case = std::none_of(method.begin(), method.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c));
  });
  std::string upper_method = upper_case ? std::string() : upper(method);
  // May point into upper_method, which therefore has to live as long as `m` is used.
  std::string_view m = upper_case ? method : std::string_view(upper_method);
  // Also what makes subject.back() below valid.
  if (path.empty()) path = "/";
  // A path of ASCII text is its own replacement.
  std::string replaced = ascii(path) ? std::string() : utf8_replace(path);
  std::string_view subject = replaced.empty() ? path : std::string_view(replaced);
  RouteMatch result = match_exact(m, subject);
  if (result.kind != RouteMatch::Kind::not_found) return result;
  // "/users//ann" is redirected to "/users/ann". A <path:> rule that takes "/files/a//b" as it is
  // has matched already, and its value keeps both slashes.
  if (subject.find("//") != std::string::npos) {
    std::string merged = merge_slashes(subject);
    RouteMatch again = match_exact(m, merged);
    if (again.kind == RouteMatch::Kind::found) {
      RouteMatch redirect;
      redirect.kind = RouteMatch::Kind::redirect;
      redirect.location = std::move(merged);
      return redirect;
    }
    // The merged path exists but not for this method: the answer is a 405 at once, not a redirect
    // that would lead to one.
    if (again.kind == RouteMatch::Kind::method_not_allowed) return again;
  }
  // With a strict rule "/docs/", "/docs" is redirected to "/docs/". Only a rule that also accepts
  // the method counts; otherwise the result stays not_found.
  if (subject.back() != '/') {
    std::string slashed = std::string(subject) + "/";
    RouteMatch again = match_exact(m, slashed, true);
    if (again.kind == RouteMatch::Kind::found) {
      RouteMatch redirect;
      redirect.kind = RouteMatch::Kind::redirect;
      redirect.location = std::move(slashed);
      return redirect;
    }
  }
  return result;
}

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

Response Router::dispatch(Request& request) const {
  RouteMatch m = match(request.method, request.path);
  if (m.kind == RouteMatch::Kind::found) {
    request.endpoint = m.rule->endpoint;
    request.json_route = m.rule->answers_json;
    // The variables leave the match here, so respond() and what it calls must read them from the
    // request.
    request.view_args = std::move(m.args);
  }
  return respond(request, std::move(m));
}

Response Router::respond(Request& request, RouteMatch m) const {
  switch (m.kind) {
    case RouteMatch::Kind::not_found:
      return Response::error(404);
    case RouteMatch::Kind::redirect: {
      // The match holds a decoded path, so it is quoted again for the Location field; the query
      // string is appended as it stands in the request. Status 308 makes the client repeat the
      // same method and body.
      std::string location = url_quote(m.location, kPathSafe);
      if (!request.query_string.empty()) location += "?" + request.query_string;
      return Response::redirect(location, 308);
    }
    case RouteMatch::Kind::method_not_allowed: {
      Response response;
      // Reached when no matching rule lists OPTIONS itself: the answer is an empty 200 with Allow,
      // where other methods get the 405 page with the same field.
      if (upper(request.method) == "OPTIONS") {
        response.headers.add("Content-Type", "text/html; charset=utf-8");
      } else {
        response = Response::error(405);
      }
      response.headers.add("Allow", join(m.allowed));
      return response;
    }
    case RouteMatch::Kind::found:
      break;
  }
  if (m.rule->guard) {
    // A guard that returns a response ends the request here, and the handler does not run.
    if (auto refused = m.rule->guard(request)) return std::move(*refused);
  }
  return m.rule->handler(request);
}

// Uses the first registered rule of the endpoint whose variables are all among `args`. Order
// matters: if "/users" was added before "/users/<name>" under one endpoint, the argument name=ann
// gives "/users?name=ann".
std::string Router::url_for(std::string_view endpoint,
                            const std::vector<std::pair<std::string, std::string>>& args) const {
  for (const auto& c : rules_) {
    if (c->rule.endpoint != endpoint) continue;
    bool suitable = std::all_of(c->names.begin(), c->names.end(), [&](const std::string& name) {
      return std::any_of(args.begin(), args.end(), [&](const auto& a) { return a.first == name; });
    });
    if (!suitable) continue;
    std::string url;
    for (const auto& part : c->parts) {
      if (!part.variable) {
        url += part.text;
        continue;
      }
      // Always finds one, since `suitable` has checked every name; of several arguments with the
      // same name the first is used.
      auto it = std::find_if(args.begin(), args.end(),
                             [&](const auto& a) { return a.first == part.text; });
      if (part.converter == Converter::integer) {
        auto number = pytext::to_int(it->second);
        // The rule's pattern takes digits only, so a URL with a negative number would not lead
        // back to it. A bad value throws at once and no other rule is tried.
        if (!number || *number < 0) {
          throw BuildError("'" + it->second + "' is not a number for " + part.text);
        }
        url += std::to_string(*number);
      } else {
        url += quote_path_variable(it->second);
      }
    }
    // A path value may begin with a slash: "/files/" and "/a" join to "/files//a", which becomes
    // "/files/a". Done before the query is appended, so slashes in the query stay.
    url = merge_slashes(url);
    std::vector<std::pair<std::string, std::string>> query;
    for (const auto& a : args) {
      if (std::find(c->names.begin(), c->names.end(), a.first) == c->names.end()) {
        query.push_back(a);
      }
    }
    if (!query.empty()) url += "?" + url_encode(query, kQuerySafe);
    return url;
  }
  throw BuildError("could not build a URL for endpoint '" + std::string(endpoint) + "'");
}

}  // namespace tarvo::http
