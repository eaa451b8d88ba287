/*
 * Opens TCP connections on non-blocking sockets and gives them blocking calls with time limits.
 * Each operation is tried first, and only when the system says it would block does it wait in
 * poll() and then go on. The connection owns its descriptor, with -1 standing for none, and
 * failures of the socket calls surface as Error.
 */
#include "base/tcp.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "base/deadline.hpp"

namespace tarvo::tcp {
namespace {

Error system_error(int err) {
  return Error("[Errno " + std::to_string(err) + "] " + std::strerror(err), err);
}

// Waits until fd is ready for `events` or `seconds` have passed; false on time-out. Throws on
// a poll failure. Restarts after a signal with the time that is left. The calling thread's
// deadline cuts the wait short, also when another thread brings it forward meanwhile.
bool wait_ready(int fd, short events, double seconds) {
  using clock = std::chrono::steady_clock;
  // Infinity does not fit the clock's duration, so own_end is then built from 0 and left unused.
  const bool unlimited = std::isinf(seconds);
  auto own_end =
      clock::now() + std::chrono::duration_cast<clock::duration>(
                         std::chrono::duration<double>(unlimited ? 0.0 : std::max(seconds, 0.0)));
  for (;;) {
    std::optional<clock::time_point> end = deadline::current();
    if (!unlimited) end = end ? std::min(*end, own_end) : own_end;
    // -1 makes poll() wait without limit; it stays so only when neither limit exists.
    int ms = -1;
    if (end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end - clock::now());
      ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    // Look at a thread deadline again soon: it may be brought forward.
    if (deadline::current() && (ms < 0 || ms > deadline::kRecheck.count()))
      ms = static_cast<int>(deadline::kRecheck.count());
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, ms);
    // Also true for an error or a hang-up on the descriptor; the caller's next socket call reports
    // it.
    if (ready > 0) return true;
    if (ready == 0) {
      // A poll cut to kRecheck ends before `end`: the loop then reads the thread's deadline again
      // instead of reporting a time-out.
      if (end && clock::now() >= *end) return false;
      if (!deadline::current()) return false;  // only a thread deadline shortens the poll
      continue;
    }
    // own_end was fixed before the loop, so a signal does not lengthen the wait.
    if (errno != EINTR) throw system_error(errno);
  }
}

// One connect attempt within `limit`; the open descriptor, or throws.
int connect_one(const addrinfo& ai, double limit) {
  if (deadline::expired()) throw Error("timed out");
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) throw system_error(errno);
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  int err = errno;
  // From here on, each failure has to close fd before it reaches the caller.
  try {
    if (err != EINPROGRESS) throw system_error(err);
    if (!wait_ready(fd, POLLOUT, limit)) throw Error("timed out");
    // Writable only means that the attempt has ended. SO_ERROR tells how, and replaces the
    // EINPROGRESS still held in err: 0 is connected, ECONNREFUSED a refusal.
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw system_error(errno);
    if (err != 0) throw system_error(err);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

}  // namespace

Connection Connection::open(const std::string& host, int port, double connect_timeout,
                            double io_timeout) {
  if (port < 0 || port > 65535) throw Error("port must be 0-65535.");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // These numbers are getaddrinfo's own, not errno values, so code() stays 0 and the number
  // appears in the message only.
  if (rc != 0) throw Error("[Errno " + std::to_string(rc) + "] " + ::gai_strerror(rc));
  Error last("getaddrinfo returns an empty list");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    try {
      int fd = connect_one(*ai, connect_timeout);
      ::freeaddrinfo(found);
      return Connection(fd, io_timeout);
    } catch (const Error& e) {
      // Only the last failure is kept: if the first address refuses and the second times out, the
      // caller gets "timed out".
      last = e;
    }
  }
  ::freeaddrinfo(found);
  throw last;
}

Connection::Connection(Connection&& other) noexcept
    : fd_(other.fd_), io_timeout_(other.io_timeout_) {
  // Leaves one owner, so the destructor of the moved-from object closes nothing.
  other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    io_timeout_ = other.io_timeout_;
    other.fd_ = -1;
  }
  return *this;
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // The system may hand the same number to another socket, which a second close() would otherwise
  // hit.
  fd_ = -1;
}

void Connection::send_all(std::string_view data) {
  if (fd_ < 0) throw Error("[Errno 9] Bad file descriptor");
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // send() may take only part: of 10 bytes it takes 4, and the next round offers the other 6.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw system_error(errno);
    // io_timeout_ starts afresh at each wait, so it limits a stall and not the whole transfer.
    if (!wait_ready(fd_, POLLOUT, io_timeout_)) throw Error("timed out");
  }
}

std::string Connection::receive(std::size_t max_bytes) {
  if (fd_ < 0) throw Error("[Errno 9] Bad file descriptor");
  // With a buffer of 0 bytes, recv() could return 0, which would read as a closed connection.
  std::string buffer(std::max<std::size_t>(max_bytes, 1), '\0');
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw system_error(errno);
    if (!wait_ready(fd_, POLLIN, io_timeout_)) throw Error("timed out");
  }
}

}  // namespace tarvo::tcp
