#pragma once
// The network of a test that runs the real VPN daemons and clients: the test's own thread (and
// all it starts from then on) moves into network and mount namespaces of its own, with /run a
// private tmpfs and the test root's /etc/<dir> mounted over the machine's for the daemons'
// folders (with /etc/openvpn its /var/log/openvpn too), so that nothing of the host changes. The
// server end 10.99.0.1 of a veth pair is there (with a default route over it); its other
// end 10.99.0.2 lies in the client's own network namespace, where the clients run. Every process of
// both namespaces is killed when the object goes, or when the test process ends without it.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {

inline constexpr const char* kServerAddress = "10.99.0.1";
inline constexpr const char* kClientAddress = "10.99.0.2";

// eventually() for the slower waits of real daemons: every `step` (200 ms unless given).
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(200));

class VpnNamespaces {
 public:
  // Why this machine cannot run the test (not root, no tun device, no namespaces, a tool
  // missing from PATH), or "".
  static std::string skip_reason(const std::vector<std::string>& tools);

  // Enters the namespaces and lays out the network; throws when a step fails.
  // `etc_dirs`: the folders of /etc (e.g. "openvpn") taken from the test root.
  VpnNamespaces(const TempRoot& root, const std::vector<std::string>& etc_dirs);
  ~VpnNamespaces();
  VpnNamespaces(const VpnNamespaces&) = delete;
  VpnNamespaces& operator=(const VpnNamespaces&) = delete;

  // Runs argv in the client's network namespace and waits for it.
  proc::Result in_client(const std::vector<std::string>& argv, double timeout = 60,
                         const std::map<std::string, std::string>& env = {}) const;
  // Starts argv in the client's network namespace in the background, in a session of its own,
  // its output appended to `log`; its pid.
  pid_t start_in_client(const std::vector<std::string>& argv, const std::string& log,
                        const std::map<std::string, std::string>& env = {}) const;
  // Whether one ping from the client to `address` is answered within 2 s.
  bool ping_from_client(const std::string& address) const;
  // Kills the process and waits for it to go.
  static void end(pid_t pid);

  // The client namespace's holder process.
  pid_t client_pid() const { return client_pid_; }

 private:
  void sweep() const;

  std::string server_ns_, client_ns_;
  pid_t client_pid_ = -1;
  pid_t watcher_pid_ = -1;
};

}  // namespace tarvo::testing
