#include "support/pg_cut_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvo::testing {
namespace {

constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssRequest = 80877104;
constexpr std::uint32_t kLongestMessage = 64u << 20;

bool read_full(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t big_endian(const char* data) {
  std::uint32_t value;
  std::memcpy(&value, data, 4);
  return ntohl(value);
}

sockaddr_in loopback(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const std::string ip = host == "localhost" || host.empty() ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  return address;
}

}  // namespace

struct PgCutProxy::Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> swallowing{false};  // the server's answer to COMMIT is taken in
  std::atomic<bool> held{false};        // the server's side stays open
  void cut_client() const { ::shutdown(client, SHUT_RDWR); }
  void cut_server() const { ::shutdown(server, SHUT_RDWR); }
};

PgCutProxy::PgCutProxy(const std::string& host, int port) : host_(host), server_port_(port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in address = loopback("127.0.0.1", 0);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("proxy listener: " + std::string(std::strerror(errno)));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

PgCutProxy::~PgCutProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const auto& link : links_) {
      link->cut_client();
      link->cut_server();
    }
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& link : links_) {
    ::close(link->client);
    ::close(link->server);
  }
}

void PgCutProxy::refuse(bool on) {
  refusing_ = on;
  if (on) cut_all();
}

void PgCutProxy::cut_all() {
  std::lock_guard lock(mutex_);
  for (const auto& link : links_) {
    link->cut_client();
    if (!link->held) link->cut_server();
  }
}

void PgCutProxy::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 200) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (refusing_ || stopping_) {
      ++refused_;
      ::close(client);
      continue;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(host_, server_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address)) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = server;
    std::lock_guard lock(mutex_);
    links_.push_back(link);
    threads_.emplace_back([this, link] { carry(link); });
    // The server's bytes go on as they come; while the answer to COMMIT is taken in, up to the
    // ReadyForQuery message that ends it.
    threads_.emplace_back([link] {
      char buffer[16384];
      std::string answer;
      for (;;) {
        ssize_t n = ::read(link->server, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!link->swallowing) {
          if (!write_all(link->client, buffer, static_cast<std::size_t>(n))) break;
          continue;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() >= 6 && answer[answer.size() - 6] == 'Z') break;
      }
      link->cut_client();
      link->cut_server();
    });
  }
}

// The client's messages: the untyped start-up ones, then typed ones, each passed on whole, so
// that COMMIT is seen before any byte of it goes on.
void PgCutProxy::carry(const std::shared_ptr<Link>& link) {
  for (;;) {
    char head[4];
    if (!read_full(link->client, head, 4)) return link->cut_server();
    std::uint32_t length = big_endian(head);
    if (length < 8 || length > kLongestMessage) return link->cut_server();
    std::string body(length - 4, '\0');
    if (!read_full(link->client, body.data(), body.size()) || !write_all(link->server, head, 4) ||
        !write_all(link->server, body.data(), body.size())) {
      return link->cut_server();
    }
    std::uint32_t code = big_endian(body.data());
    if (code != kSslRequest && code != kGssRequest) break;
  }
  static const std::string kCommit("COMMIT\0", 7);
  for (;;) {
    char head[5];
    if (!read_full(link->client, head, 5)) break;
    std::uint32_t length = big_endian(head + 1);
    if (length < 4 || length > kLongestMessage) break;
    std::string body(length - 4, '\0');
    if (!read_full(link->client, body.data(), body.size())) break;
    if (head[0] == 'Q' && body == kCommit) {
      const auto cut = static_cast<Cut>(armed_.exchange(static_cast<int>(Cut::none)));
      if (cut == Cut::before) {
        ++cuts_;
        break;
      }
      if (cut == Cut::held) {
        ++cuts_;
        link->held = true;
        link->cut_client();
        return;
      }
      if (cut == Cut::after) {
        ++cuts_;
        link->swallowing = true;
      }
    }
    if (!write_all(link->server, head, 5) || !write_all(link->server, body.data(), body.size())) {
      break;
    }
  }
  link->cut_client();
  if (!link->swallowing) link->cut_server();
}

}  // namespace tarvo::testing
