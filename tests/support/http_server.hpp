#pragma once
// An HTTP server on a loopback address for tests: it plays a fake peer (a node agent on
// 127.0.0.N:7506, a remote API, a proxy, a download site), answering every request through a
// handler function and recording what it received. Plain HTTP, or HTTPS with a certificate of
// a TestCa (support/test_ca.hpp). It runs on its own thread and stops in its destructor.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace tarvo::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: "/path?query", or "http://host/path" through a proxy
  std::string path;    // target before '?'
  std::string query;   // target after '?', "" when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first TCP connection accepted, 2 for the next...

  // The first value of a header field (name compared case-insensitively); "" when absent.
  std::string header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool close_without_answer = false;   // drop the connection instead of answering
  bool close_after = false;            // answer with "Connection: close" and close
  // Set: the head announces the whole body, then only this many bytes of it are sent and the
  // connection is closed (a transfer cut short).
  std::optional<std::size_t> cut_body_at{};

  static HttpReply json(std::string body, int status = 200);
  // A redirect to location.
  static HttpReply redirect(std::string location, int status = 302);
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
 public:
  // Listens on address:port (127.0.0.0/8 only; port 0 picks a free port). Throws
  // std::runtime_error when it cannot listen. The handler runs on the server thread.
  explicit HttpServer(HttpHandler handler, std::string address = "127.0.0.1",
                      std::uint16_t port = 0);
  // The same over TLS with the given certificate and key (TestCa::issue(address)).
  HttpServer(HttpHandler handler, TlsIdentity tls, std::string address = "127.0.0.1",
             std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& address() const;
  std::uint16_t port() const;
  // "http://<address>:<port><path>", "https://..." over TLS
  std::string url(std::string_view path = "/") const;

  // Every request received so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  std::size_t request_count() const;
  // TCP connections accepted so far.
  int connection_count() const;

  // Closes the listener and every connection and joins the thread (idempotent).
  void stop();

  struct Impl;

 private:
  void start(HttpHandler handler, std::string address, std::uint16_t port);

  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvo::testing
