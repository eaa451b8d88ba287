#pragma once
// A TCP proxy on 127.0.0.1 in front of the test cluster, for what a broken connection does to a
// commit: it passes every byte on as it is, and once armed it cuts the next connection that
// sends COMMIT (a simple query, as libpq sends it):
// - before: neither COMMIT nor anything after it reaches the server, which rolls back when it
//   sees the connection go;
// - after: COMMIT reaches the server and the server's answer is taken in, not passed on: the
//   server has committed and the client sees its connection break;
// - held: COMMIT does not reach the server and the server's side of the connection stays open
//   (until the proxy goes), so the transaction stays open there.
// While refusing, it closes new connections at once and cuts those it carries: an outage.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing {

class PgCutProxy {
 public:
  enum class Cut { none, before, after, held };

  // In front of the server at host:port (the test cluster's).
  PgCutProxy(const std::string& host, int port);
  ~PgCutProxy();
  PgCutProxy(const PgCutProxy&) = delete;
  PgCutProxy& operator=(const PgCutProxy&) = delete;

  int port() const { return port_; }
  // Cuts the next COMMIT this way.
  void arm(Cut cut) { armed_ = static_cast<int>(cut); }
  // The COMMITs cut so far.
  int cuts() const { return cuts_; }
  // Refuses connections (and cuts those open) until set back; the connections refused so far.
  void refuse(bool on);
  int refused() const { return refused_; }

 private:
  struct Link;
  void accept_loop();
  void carry(const std::shared_ptr<Link>& link);
  void cut_all();

  std::string host_;
  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> armed_{0};
  std::atomic<int> cuts_{0};
  std::atomic<bool> refusing_{false};
  std::atomic<int> refused_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tarvo::testing
