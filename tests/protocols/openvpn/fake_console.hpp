#pragma once
// A fake OpenVPN management console on a loopback address: every accepted connection is handed
// to a script (greeting, command line, reply chunks), which plays it on the connection's own
// thread. After the script the connection stays open until the client closes it, as the real
// console does. The commands received are recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvo::testing {

inline constexpr std::string_view kConsoleGreeting =
    ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";

class FakeConsole {
 public:
  class Peer {
   public:
    Peer(FakeConsole& owner, int fd) : owner_(owner), fd_(fd) {}
    void send(std::string_view bytes) {
      if (fd_ >= 0) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // One command line, line feed included (recorded); "" when the client closed or went quiet.
    std::string read_line() {
      std::string line;
      char c = 0;
      while (wait_readable(5000) && ::recv(fd_, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
      }
      std::lock_guard lock(owner_.mutex_);
      owner_.commands_.push_back(line);
      return line;
    }
    // Closes the connection now (the console going away mid-reply).
    void close() {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    // Resets the connection now (the console's host refusing it mid-way): the client's next
    // read fails with "Connection reset by peer".
    void reset() {
      if (fd_ < 0) return;
      const ::linger abort{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close();
    }
    // Keeps the connection open and silent until the client closes it (or 10 s pass).
    void linger() {
      char buf[256];
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (fd_ >= 0 && std::chrono::steady_clock::now() < end && !owner_.stopping_) {
        if (!wait_readable(50)) continue;
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) break;
      }
      close();
    }

   private:
    bool wait_readable(int ms) {
      pollfd p{fd_, POLLIN, 0};
      return fd_ >= 0 && ::poll(&p, 1, ms) > 0;
    }
    FakeConsole& owner_;
    int fd_;
  };

  using Script = std::function<void(Peer&)>;

  // A console that greets, reads the command and sends `reply` in one piece.
  static Script replying(std::string reply) {
    return [reply](Peer& peer) {
      peer.send(kConsoleGreeting);
      peer.read_line();
      peer.send(reply);
    };
  }

  // A console whose every connection is reset as soon as it is taken.
  static Script resetting() {
    return [](Peer& peer) { peer.reset(); };
  }

  // A console that greets, answers "status 2" with `status` and every other line with SUCCESS,
  // until the client closes.
  static Script answering(std::string status) {
    return [status](Peer& peer) {
      peer.send(kConsoleGreeting);
      for (std::string line = peer.read_line(); !line.empty(); line = peer.read_line()) {
        peer.send(line == "status 2\n" ? status : "SUCCESS: common name found\r\n");
      }
    };
  }

  // A console that answers "status" with what `status` gives at that moment, and every other
  // command with a success.
  static Script answering_with(std::function<std::string()> status) {
    return [status = std::move(status)](Peer& peer) {
      peer.send(kConsoleGreeting);
      std::string command = peer.read_line();
      peer.send(command.rfind("status", 0) == 0 ? status() : "SUCCESS: done\r\n");
    };
  }

  FakeConsole(const std::string& host, int port, Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeConsole() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : peers_) t.join();
    ::close(listen_fd_);
  }

  FakeConsole(const FakeConsole&) = delete;
  FakeConsole& operator=(const FakeConsole&) = delete;

  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  int accepted() const { return accepted_; }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      Script script;
      {
        std::lock_guard lock(mutex_);
        script = script_;
      }
      peers_.emplace_back([this, fd, script] {
        Peer peer(*this, fd);
        script(peer);
        peer.linger();
      });
    }
  }

  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> commands_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> peers_;  // only touched by the acceptor thread and the destructor
};

// A "status 2" reply of OpenVPN 2.5/2.6 (status format version 2) for the given client lines.
inline std::string status_reply(const std::vector<std::string>& clients) {
  std::string text =
      "TITLE,OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4] [EPOLL] [MH/PKTINFO] "
      "[AEAD]\r\n"
      "TIME,2024-12-21 10:00:00,1734775200\r\n"
      "HEADER,CLIENT_LIST,Common Name,Real Address,Virtual Address,Virtual IPv6 Address,Bytes "
      "Received,Bytes Sent,Connected Since,Connected Since (time_t),Username,Client ID,Peer "
      "ID,Data Channel Cipher\r\n";
  for (const std::string& c : clients) text += c + "\r\n";
  text +=
      "HEADER,ROUTING_TABLE,Virtual Address,Common Name,Real Address,Last Ref,Last Ref "
      "(time_t)\r\n"
      "GLOBAL_STATS,Max bcast/mcast queue length,0\r\n"
      "END\r\n";
  return text;
}

// One CLIENT_LIST line of that format.
inline std::string client_line(const std::string& name, const std::string& real,
                               const std::string& virt, const std::string& rx,
                               const std::string& tx, const std::string& since, int client_id) {
  return "CLIENT_LIST," + name + "," + real + "," + virt + ",," + rx + "," + tx +
         ",2024-12-21 09:00:00," + since + ",UNDEF," + std::to_string(client_id) + "," +
         std::to_string(client_id) + ",AES-256-GCM";
}

}  // namespace tarvo::testing
