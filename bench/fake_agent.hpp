#pragma once
// A node agent on a loopback address and port 7506 for the benchmarks: HTTP/1.1 with
// keep-alive, each request handed to a reply function that gives the JSON body of a 200 reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

struct AgentRequest {
  std::string method;
  std::string path;
  std::string body;
};

class FakeAgent {
 public:
  using Reply = std::function<std::string(const AgentRequest&)>;

  FakeAgent(const std::string& address, Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7506);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on " + address + ":7506");
    }
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeAgent() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    // The client keeps its connections open: end them from this side.
    for (int c : sockets_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : connections_) t.join();
    for (int c : sockets_) ::close(c);
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

 private:
  static std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  }
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      sockets_.push_back(c);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string buffer;
    char chunk[16384];
    for (;;) {
      std::size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = lower(std::string_view(buffer).substr(0, end));
        std::size_t length = 0;
        std::size_t at = head.find("content-length:");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
        if (buffer.size() >= end + 4 + length) {
          AgentRequest request;
          std::size_t space = buffer.find(' ');
          request.method = buffer.substr(0, space);
          request.path = buffer.substr(space + 1, buffer.find(' ', space + 1) - space - 1);
          request.body = buffer.substr(end + 4, length);
          buffer.erase(0, end + 4 + length);
          std::string body = reply_(request);
          std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
          if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
          continue;
        }
      }
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Reply reply_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::vector<int> sockets_;  // written by the accept thread only, read after it ended
};

}  // namespace bench
