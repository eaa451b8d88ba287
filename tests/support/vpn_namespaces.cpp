#include "support/vpn_namespaces.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/eventually.hpp"

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;

std::string ns_of(const std::string& proc_dir) {
  std::error_code ec;
  fs::path link = fs::read_symlink(proc_dir + "/ns/net", ec);
  return ec ? "" : link.string();
}

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void must_run(const std::vector<std::string>& argv) {
  proc::Result r = proc::run(argv, {.timeout = 30});
  if (!r.ok()) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed: " + r.out + r.err);
  }
}

// Starts a fixed script in the background in a session of its own; the pid it prints.
pid_t start_detached(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {}) {
  proc::Result r = proc::run(argv, {.env = env, .timeout = 30});
  if (!r.ok()) throw std::runtime_error("cannot start " + argv.back() + ": " + r.err);
  return static_cast<pid_t>(std::stol(r.out));
}

}  // namespace

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  return eventually(condition, limit, step);
}

std::string VpnNamespaces::skip_reason(const std::vector<std::string>& tools) {
  if (::geteuid() != 0) return "needs root for network and mount namespaces";
  for (const char* tool : {"unshare", "nsenter", "ip", "setsid", "ping"}) {
    if (!proc::on_path(tool)) return std::string(tool) + " is not installed";
  }
  for (const std::string& tool : tools) {
    if (!proc::on_path(tool)) return tool + " is not installed";
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
  if (!proc::run({"unshare", "-n", "-m", "true"}, {.timeout = 10}).ok())
    return "this machine cannot make network and mount namespaces (unshare -n -m)";
  return "";
}

VpnNamespaces::VpnNamespaces(const TempRoot& root, const std::vector<std::string>& etc_dirs) {
  // Only this thread moves: the threads that run already stay where they are.
  must(::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0, "unshare");
  must(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "making / private");
  must(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0, "mounting /run");
  for (const std::string& dir : etc_dirs) {
    const std::string mine = root.path("/etc/" + dir);
    fs::create_directories(mine);
    const std::string theirs = "/etc/" + dir;
    if (!fs::is_directory(theirs)) {
      throw std::runtime_error(theirs +
                               " is not a folder of this machine (its package is missing)");
    }
    must(::mount(mine.c_str(), theirs.c_str(), nullptr, MS_BIND, nullptr) == 0,
         "mounting " + mine + " on " + theirs);
    // The log folder of the OpenVPN servers (their extra ports log there) comes with their
    // configuration.
    if (dir == "openvpn" && fs::is_directory("/var/log/openvpn")) {
      const std::string logs = root.path("/var/log/openvpn");
      fs::create_directories(logs);
      must(::mount(logs.c_str(), "/var/log/openvpn", nullptr, MS_BIND, nullptr) == 0,
           "mounting " + logs + " on /var/log/openvpn");
    }
  }
  server_ns_ = ns_of("/proc/thread-self");

  // The client's namespace, held by a process that only waits.
  client_pid_ = start_detached(
      {"bash", "-c", "setsid unshare -n sleep 3600 </dev/null >/dev/null 2>&1 & echo $!"});
  const std::string client_proc = "/proc/" + std::to_string(client_pid_);
  if (!poll_until(
          [&] {
            std::string ns = ns_of(client_proc);
            return !ns.empty() && ns != server_ns_;
          },
          std::chrono::seconds(10), std::chrono::milliseconds(20))) {
    throw std::runtime_error("the client's network namespace did not come");
  }
  client_ns_ = ns_of(client_proc);
  // Whatever happens to this process, nothing of either namespace outlives it.
  watcher_pid_ = start_detached(
      {"bash", "-c",
       "setsid bash -c 'while kill -0 \"$1\" 2>/dev/null; do sleep 1; done\n"
       "for p in /proc/[0-9]*; do n=$(readlink \"$p/ns/net\" 2>/dev/null)\n"
       "  if [ \"$n\" = \"$2\" ] || [ \"$n\" = \"$3\" ]; then\n"
       "    [ \"${p#/proc/}\" = \"$$\" ] || kill -9 \"${p#/proc/}\" 2>/dev/null; fi\n"
       "done' watcher \"$@\" </dev/null >/dev/null 2>&1 & echo $!",
       "bash", std::to_string(::getpid()), server_ns_, client_ns_});

  const std::string client = std::to_string(client_pid_);
  must_run({"ip", "link", "set", "lo", "up"});
  must_run({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  must_run({"ip", "addr", "add", std::string(kServerAddress) + "/24", "dev", "v0"});
  must_run({"ip", "link", "set", "v0", "up"});
  must_run({"ip", "route", "add", "default", "via", kClientAddress});
  must_run({"ip", "link", "set", "v1", "netns", client});
  for (std::vector<std::string> step : {
           std::vector<std::string>{"ip", "link", "set", "lo", "up"},
           std::vector<std::string>{"ip", "addr", "add", std::string(kClientAddress) + "/24", "dev",
                                    "v1"},
           std::vector<std::string>{"ip", "link", "set", "v1", "up"},
       }) {
    step.insert(step.begin(), {"nsenter", "-t", client, "-n"});
    must_run(step);
  }
}

VpnNamespaces::~VpnNamespaces() {
  sweep();
}

void VpnNamespaces::sweep() const {
  for (int round = 0; round < 100; ++round) {
    bool any = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      const std::string ns = ns_of(entry.path().string());
      if (ns.empty() || (ns != server_ns_ && ns != client_ns_)) continue;
      ::kill(pid, SIGKILL);
      any = true;
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

proc::Result VpnNamespaces::in_client(const std::vector<std::string>& argv, double timeout,
                                      const std::map<std::string, std::string>& env) const {
  std::vector<std::string> full{"nsenter", "-t", std::to_string(client_pid_), "-n"};
  full.insert(full.end(), argv.begin(), argv.end());
  return proc::run(full, {.env = env, .timeout = timeout});
}

pid_t VpnNamespaces::start_in_client(const std::vector<std::string>& argv, const std::string& log,
                                     const std::map<std::string, std::string>& env) const {
  fs::create_directories(fs::path(log).parent_path());
  std::vector<std::string> full{
      "bash",
      "-c",
      "log=$1; shift; setsid nsenter -t \"$1\" -n \"${@:2}\" </dev/null >>\"$log\" 2>&1 & echo $!",
      "bash",
      log,
      std::to_string(client_pid_)};
  full.insert(full.end(), argv.begin(), argv.end());
  return start_detached(full, env);
}

bool VpnNamespaces::ping_from_client(const std::string& address) const {
  return in_client({"ping", "-c", "1", "-W", "2", address}, 10).ok();
}

void VpnNamespaces::end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const std::string dir = "/proc/" + std::to_string(pid);
  if (!poll_until(
          [&] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return !fs::exists(dir);
          },
          std::chrono::seconds(10), std::chrono::milliseconds(50))) {
    ::kill(pid, SIGKILL);
  }
}

}  // namespace tarvo::testing
