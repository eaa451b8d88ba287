#pragma once
// The node's OpenVPN for the node tests over a throw-away node host: a stand-in of its console on
// the node's loopback (7505) whose one client's counters grow steadily, ended by the node's
// pkill or by the test.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "protocols/openvpn/fake_console.hpp"
#include "support/node_host.hpp"

namespace tarvo::testing {

// What the daemon received from the client each second, and what it sent.
inline constexpr int64_t kReceivedPerSecond = 1 << 20;
inline constexpr int64_t kSentPerSecond = 1 << 18;
inline constexpr int kKillPort = 7599;

struct Figures {
  int64_t received = 0;
  int64_t sent = 0;
};

// The node's OpenVPN: its console on the node's loopback (7505) lists one client, alice, while
// a session runs, its counters growing steadily from its start; the node's pkill (which tells
// the stand-in on kKillPort before it records its call) ends the session, and the figures it had
// then are kept. Counters stand still after hold().
class NodeDaemon {
 public:
  explicit NodeDaemon(NodeHost& host) {
    host.in_network([&] {
      console_ = std::make_unique<FakeConsole>("127.0.0.1", 7505, [this](FakeConsole::Peer& peer) {
        peer.send(kConsoleGreeting);
        for (std::string line = peer.read_line(); !line.empty(); line = peer.read_line())
          peer.send(line == "status 2\n" ? status() : "SUCCESS: done\r\n");
      });
      killer_ = std::make_unique<FakeConsole>("127.0.0.1", kKillPort, [this](FakeConsole::Peer& p) {
        kill();
        p.send("ok\n");
      });
    });
    host.run_first("pkill", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kKillPort) +
                                " && read -r -t 5 _ <&3; exec 3<&-");
  }

  // A session from now, its counters from zero, that began at `since` on the panel's clock.
  void connect(double since) {
    std::lock_guard lock(mutex_);
    started_ = std::chrono::steady_clock::now();
    since_ = since;
    live_ = true;
    held_.reset();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = figures_locked();
  }
  Figures now() {
    std::lock_guard lock(mutex_);
    return figures_locked();
  }
  std::optional<Figures> at_kill() {
    std::lock_guard lock(mutex_);
    return at_kill_;
  }
  // The figures the console gave in its last status reply while the session ran.
  std::optional<Figures> last_told() {
    std::lock_guard lock(mutex_);
    return told_;
  }

  // The session ends by itself (the client went): its figures now are its last.
  Figures end() {
    kill();
    std::lock_guard lock(mutex_);
    return at_kill_.value_or(Figures{});
  }

 private:
  Figures figures_locked() const {
    if (held_) return *held_;
    if (!live_) return {};
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return {static_cast<int64_t>(seconds * kReceivedPerSecond),
            static_cast<int64_t>(seconds * kSentPerSecond)};
  }
  void kill() {
    std::lock_guard lock(mutex_);
    if (live_) at_kill_ = figures_locked();
    live_ = false;
    held_.reset();
  }
  std::string status() {
    std::lock_guard lock(mutex_);
    if (!live_) return status_reply({});
    const Figures f = figures_locked();
    told_ = f;
    return status_reply(
        {client_line("alice", "198.51.100.7:51000", "10.8.0.6", std::to_string(f.received),
                     std::to_string(f.sent), std::to_string(static_cast<int64_t>(since_)), 3)});
  }

  std::mutex mutex_;
  bool live_ = false;
  std::chrono::steady_clock::time_point started_;
  double since_ = 0;
  std::optional<Figures> held_;
  std::optional<Figures> at_kill_;
  std::optional<Figures> told_;
  std::unique_ptr<FakeConsole> console_;
  std::unique_ptr<FakeConsole> killer_;
};

}  // namespace tarvo::testing
