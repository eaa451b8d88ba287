#pragma once
// HTTP(S) client over libcurl. One Client is shared by every caller (all node agent calls go
// through it): it is safe to use from many threads at once and keeps connections alive
// between requests to the same peer. Failures come back in the Response, never as exceptions.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::httpclient {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of a field.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of a field, in order.
  std::vector<std::string> all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name{};
  std::string data{};
  std::string filename{};      // set: the part is sent as a file upload
  std::string content_type{};  // empty: curl's default for the part
  // Set: the part's bytes are read from this file (a real path) while the request is sent,
  // never held in memory; `data` is ignored.
  std::string file_path{};
};

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  Headers headers;
  std::string body;
  std::vector<FormPart> form;  // non-empty: sent as multipart/form-data instead of body

  // Time to set up the connection (TCP and TLS), per attempt; 0 = curl's default (300 s).
  std::chrono::milliseconds connect_timeout{10000};
  // Longest time without any byte moving once the request is on its way; 0 = no limit.
  std::chrono::milliseconds read_timeout{30000};
  // Bound of the whole call, all attempts included; 0 = none. The calling thread's deadline
  // (base/deadline) bounds the call and its connect time-out as well, also when another thread
  // brings it forward during the call; a call whose thread deadline has passed is not sent
  // (timed_out, no attempt).
  std::chrono::milliseconds deadline{0};
  // Extra attempts when the connection could not be made (refused, unreachable, name not
  // resolved, connect time-out). Never used once the request may have reached the peer.
  int connect_retries = 0;
  std::chrono::milliseconds retry_delay{0};

  // "http://host:port", "socks5h://host:port" (user:password@ allowed); empty = direct, and
  // proxy settings from the environment are ignored.
  std::string proxy;
  // With proxy empty: take the proxy settings of the environment (http_proxy, https_proxy,
  // all_proxy, no_proxy) as curl reads them, instead of going direct.
  bool environment_proxy = false;
  // Off for peers with self-signed certificates.
  bool verify_tls = true;
  // Redirects followed (to http or https), at most this many; 0 = a redirect is the answer.
  // The outside-download rule sets its own.
  int max_redirects = 0;
  // Largest body accepted (after decompression); a longer one fails the call with
  // ErrorKind::other. 0 = no limit.
  std::size_t max_body_bytes = 0;
  // The outside-download rule applies (see outside_download() below); verify_tls is then
  // ignored.
  bool outside = false;
  // Set: the body of a 2xx response goes to it piece by piece as it arrives (Response::body
  // stays empty) instead of being kept; a false return ends the transfer (ErrorKind::other,
  // "the body could not be stored"). The bodies of other responses are kept as usual.
  std::function<bool(std::string_view)> body_sink{};

  // Sets the body to the JSON text of value and the Content-Type to application/json.
  void set_json(const pyjson::Json& value);
  // The same with JSON text made elsewhere (for instance by pyjson).
  void set_json_text(std::string text);
};

enum class ErrorKind {
  none,            // a response arrived (whatever its status)
  connect_failed,  // no connection: refused, unreachable, name not resolved, connect time-out
  timed_out,       // connected, but the read time-out or the deadline ran out
  other,           // anything else: TLS failure, peer closed without answering, bad request...
  refused,         // the outside-download rule refused the address (nothing sent) or a redirect
};

struct Response {
  int status = 0;  // 0 when no response arrived
  Headers headers;
  std::string body;
  ErrorKind error = ErrorKind::none;
  std::string error_text;  // curl's description of the failure
  int attempts = 0;        // connection attempts made

  // A response arrived (any status).
  bool answered() const { return error == ErrorKind::none; }
  // A 2xx response arrived.
  bool success() const { return answered() && status >= 200 && status < 300; }
  // The body parsed as JSON by pyjson::loads; nullopt when it is not JSON or is nested deeper
  // than pyjson::kMaxDepth.
  std::optional<pyjson::Json> json() const;
};

// "k=v&k2=v2" with every key and value encoded like an HTML form (space as '+').
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params);
// url with the parameters added to its query ('?' or '&'), before any fragment.
std::string with_query(std::string_view url,
                       const std::vector<std::pair<std::string, std::string>>& params);

// ---- Downloads from outside addresses
//
// Every download from an address the project configures (the node agent's published copy, the
// installer, panel updates, geo files, acme.sh, Telegram) is a Request made by
// outside_download() and sent through any Client. The rule it carries:
//  - https, with the peer's certificate and host name verified against the system's CA store
//    and the extra CA file below;
//  - redirects are followed (at most 10), to https addresses only;
//  - plain http only to a literal loopback address (127.0.0.0/8, ::1), and never by a redirect.
// An address outside the rule is refused before any connection is made, a redirect outside it
// when it is met: ErrorKind::refused, with the reason in error_text (scheme and host only, as
// such addresses may carry a token in their path).
Request outside_download(std::string url);

// The host name of an address as Python's urlparse(url).hostname gives it: lower case, an IPv6
// address without its brackets, no port; "" when the address has none or cannot be read.
std::string url_host(std::string_view url);

// Why the rule refuses url as the address of an outside download; "" when it is allowed.
std::string outside_download_refusal(std::string_view url);

// A PEM file of CA certificates that outside downloads trust besides the system's store, for the
// whole process (install.json "extra_ca_file", a path of the machine, not mapped under
// TARVO_ROOT); "" for none. When it is set but cannot be loaded, https downloads fail with a
// text naming it.
void set_extra_ca_file(std::string path);
std::string extra_ca_file();

// A process-wide step that may add header fields to a request before any client sends it (the
// node transport signs its agent requests so, in one place for every caller); set at start-up.
// It gets the request as the caller made it and gives the fields to add, none for most.
using RequestSigner = std::function<Headers(const Request& request)>;
void set_request_signer(RequestSigner signer);

// A process-wide step around every request of any client (the node transport's failure
// cool-down, in one place for every caller). It gets the request as the caller made it and the
// client's own way to send one (the signer above still applies), and gives what the caller gets
// back: it may answer without sending, send a changed copy, or look at what came back.
using SendFunction = std::function<Response(const Request& request)>;
using RequestWrapper = std::function<Response(const Request& request, const SendFunction& send)>;
void set_request_wrapper(RequestWrapper wrapper);

// Whether the request goes out with its body and a Content-Length of the body's size: not a
// form (curl measures that), not a HEAD, and a POST, PUT or PATCH or any request with a body.
bool sends_body_with_length(const Request& request);

class Client {
 public:
  struct Options {
    // Idle curl handles (each with its live connections) kept for reuse.
    std::size_t max_idle_handles = 64;
  };

  Client();
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response send(const Request& request);

  Response get(std::string url, Headers headers = {});
  Response post_json(std::string url, const pyjson::Json& body, Headers headers = {});

  struct Impl;

 private:
  Response send_signed(const Request& request);
  Response send_as_is(const Request& request);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::httpclient
