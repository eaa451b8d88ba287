#pragma once
// One HTTP request as handlers see it. The server fills the plain members; query arguments,
// cookies, form fields, files and JSON are read from them on first use. A request belongs to
// one thread at a time.
#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "http/multidict.hpp"
#include "http/response.hpp"
#include "http/spool.hpp"

namespace tarvo::http {

// One uploaded file of a multipart/form-data body.
struct UploadedFile {
  std::string name;          // the form field
  std::string filename;      // as the client sent it (never a safe path by itself)
  std::string content_type;  // "" when the part gave none
  Spool data;                // in memory up to the spool threshold, else a temporary file

  std::size_t size() const { return data.size(); }
  // Writes the content to a file at a real path.
  void save(const std::string& real_path) const { data.save(real_path); }
};

using Files = MultiDict<UploadedFile>;

// Values of the variables of the matched rule, by name, as text (<int:x> as its digits; use
// int_arg for the number).
class RouteArgs {
 public:
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  // The value of a variable; throws std::out_of_range when the rule has no such variable.
  const std::string& operator[](std::string_view name) const;
  // An <int:x> variable as a number (Python int() of its digits).
  std::int64_t int_arg(std::string_view name) const;
  bool contains(std::string_view name) const { return values_.find(name) != values_.end(); }
  const std::map<std::string, std::string, std::less<>>& all() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

struct FormOptions {
  std::size_t memory_limit = 512000;  // upload bytes held in memory before a temporary file
  std::string spool_dir;              // real folder of temporary files; "" = paths::real(SPOOL_DIR)
};

class Request {
 public:
  std::string method = "GET";  // upper case as sent
  std::string target;          // the request target as sent ("/a%20b?x=1")
  std::string path;            // the target's path, percent-decoded ("/a b")
  std::string query_string;    // the raw text after '?', "" when none
  Headers headers;
  Spool body;
  std::string remote_addr;  // the peer's IP address
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;  // the listening port the connection reached
  // The port the client connected to: the original destination of a connection that a
  // port-forwarding rule redirected here, else local_port; 0 when unknown.
  std::uint16_t arrival_port = 0;
  bool secure = false;  // came over TLS
  int version = 11;     // 10 for HTTP/1.0, 11 for HTTP/1.1
  FormOptions form_options;
  // The largest body this request may carry, as the server's admission found it for its
  // route; 0: the server's own limit.
  std::uint64_t max_body = 0;
  // The admission's answer to a body larger than that, in its route's form; unset: the server's
  // own refusal.
  std::optional<Response> too_large;

  // Set by routing: the endpoint of the matched rule ("" when none) and its variables, and
  // whether the rule answers JSON (Rule::answers_json).
  std::string endpoint;
  RouteArgs view_args;
  bool json_route = false;

  // Free slots for later layers: the session object and the identity of the caller (an API
  // key's role, a signed-in user), plus named extras.
  std::any session;
  std::any identity;
  std::map<std::string, std::any, std::less<>> extras;

  // Splits a target into target, path and query_string.
  void set_target(std::string target_text);

  // The first value of a header field; "" when absent.
  std::string header(std::string_view name) const;
  // The query arguments (parse_qsl of query_string).
  const Args& args() const;
  // Cookies of the Cookie header(s); first value of a name by default.
  const Args& cookies() const;
  // The Content-Type without parameters, lower case ("application/json").
  std::string mimetype() const;
  // Form fields of an application/x-www-form-urlencoded or multipart/form-data body; empty for
  // other bodies and for a malformed multipart body.
  const Args& form() const;
  // Uploaded files of a multipart/form-data body.
  const Files& files() const;
  // The body bytes (a large body is mapped from its temporary file).
  std::string_view data() const { return body.view(); }

  // The mimetype is application/json or application/<x>+json.
  bool is_json() const;
  // A page script's request, which reads a JSON reply rather than a page: it names
  // application/json in Accept, or is marked as one (X-Requested-With: XMLHttpRequest).
  bool asks_for_json() const;
  // The body parsed as JSON. Throws HttpError 415 when the request is not JSON and 400 when
  // the body does not parse.
  const pyjson::Json& json() const;
  // The same, with null instead of either error.
  const pyjson::Json& json_silent() const;

 private:
  void parse_form() const;

  mutable std::optional<Args> args_;
  mutable std::optional<Args> cookies_;
  mutable std::optional<Args> form_;
  mutable std::optional<Files> files_;
  mutable std::optional<pyjson::Json> json_;
  mutable bool json_failed_ = false;
};

// How much of a body in a temporary file parse_multipart reads at a time.
inline constexpr std::size_t kMultipartWindow = 1 << 20;

// Reads a multipart/form-data body with the given boundary into fields and files. Returns
// false (leaving what was read) when the body is malformed. A body in a temporary file is read
// `window` bytes at a time, its uploads copied piece by piece into spools of their own: memory
// stays small whatever the size of the body.
bool parse_multipart(const Spool& body, std::string_view boundary, const FormOptions& options,
                     Args& fields, Files& files, std::size_t window = kMultipartWindow);
// The same over bytes in memory.
bool parse_multipart(std::string_view body, std::string_view boundary, const FormOptions& options,
                     Args& fields, Files& files);

// Reads a Cookie header value into pairs (quoted values unquoted), adding to out.
void parse_cookie_header(std::string_view header, Args& out);

}  // namespace tarvo::http
