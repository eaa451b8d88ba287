#pragma once
// The HTTP/1.1 server: one listener, a small pool of socket threads and a bounded pool of
// worker threads on which every request is handled (blocking work is allowed there, so a slow
// handler never holds up other connections). Keep-alive, body size limit, large bodies spooled
// to temporary files, socket time-outs, clean stop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tarvo::http {

namespace tls {
struct Contexts;
}

// The listening port is taken by another socket.
class PortInUse : public std::runtime_error {
 public:
  explicit PortInUse(std::uint16_t port);
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 0;  // 0: a free port, reported by Server::port()
  std::size_t io_threads = 2;
  std::size_t worker_threads = 16;
  // Largest request body; a larger one is answered 413 and never read.
  std::uint64_t max_body = 524288000;
  // Request bodies beyond this many bytes go to a temporary file instead of memory.
  std::size_t body_memory_limit = 1048576;
  // Uploaded files of a multipart body: memory threshold and folder of temporary files.
  FormOptions form{};
  // Longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{75000};
  // Longest time a request's header or body may take without a byte arriving, and a response
  // may take without a byte leaving.
  std::chrono::milliseconds io_timeout{30000};
  // Set: the listener speaks TLS with these contexts (the default one, switched by the
  // requested server name) and every request is marked secure. Unset: plain HTTP.
  std::shared_ptr<tls::Contexts> tls{};
};

class Server {
 public:
  // handler answers every request (App::handle in the panel); an exception it throws is logged
  // and answered 500.
  Server(ServerOptions options, Handler handler);
  // Stops the server when it still runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and starts the threads. Throws PortInUse when the port is taken and
  // std::system_error for any other listening failure.
  void start();
  // The port listened on (the chosen one when the options said 0); 0 before start().
  std::uint16_t port() const;
  // Stops listening, lets requests already being handled finish and answer, then closes every
  // connection and joins every thread. Idempotent.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::http
