#pragma once
// A blocking TCP client connection with deadlines: a time limit on the connect and one on every
// later send and receive, so a call on a silent or stalled peer always returns. The calling
// thread's deadline (base/deadline) cuts both short.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvo::tcp {

// A failed connect, send or receive. The message is worded as the socket layer words it:
// "timed out", "[Errno 111] Connection refused", "[Errno 104] Connection reset by peer".
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  // The system's error number of the failure (ECONNREFUSED: nothing listens there); 0 for a
  // time-out and for a failure without one.
  int code() const { return code_; }

 private:
  int code_ = 0;
};

class Connection {
 public:
  // Connects to host:port (an address literal or a name; every address found is tried in
  // turn, each within connect_timeout seconds). Every later send and receive waits at most
  // io_timeout seconds. Throws Error.
  static Connection open(const std::string& host, int port, double connect_timeout,
                         double io_timeout);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends every byte; throws Error on a failure or when the peer takes none for io_timeout.
  void send_all(std::string_view data);
  // Receives once, at most max_bytes (at least 1); "" when the peer has closed the connection.
  // Throws Error on a failure or when nothing arrives within io_timeout.
  std::string receive(std::size_t max_bytes);
  // Idempotent.
  void close();

 private:
  Connection(int fd, double io_timeout) : fd_(fd), io_timeout_(io_timeout) {}
  int fd_ = -1;
  double io_timeout_ = 0;
};

}  // namespace tarvo::tcp
