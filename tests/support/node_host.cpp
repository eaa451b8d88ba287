#include "support/node_host.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/proc.hpp"
#include "base/tcp.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {
namespace {

namespace fs = std::filesystem;

// The tools of this machine, by their full paths: the tests' own stand-ins come first on PATH.
constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Runs inside the new namespaces as their first process: builds the node's root over the overlay,
// waits for its end of the link, and keeps sshd running until it is killed.
constexpr const char* kInitScript = R"(set -eu
D=$1 NODE=$2 PEER=$3 STANDINS=$4
M=$D/merged L=$D/layers
mount -t tmpfs -o mode=0700 tarvo-node-layers "$L"
mkdir "$L/upper" "$L/work"
mount -t overlay tarvo-node -o "lowerdir=/,upperdir=$L/upper,workdir=$L/work" "$M"
mount -t proc proc "$M/proc"
mount --rbind /dev "$M/dev"
mount -t sysfs sysfs "$M/sys"
mount -t tmpfs -o mode=0755 tarvo-node-run "$M/run"
mkdir -p "$M/run/sshd"
mount --bind "$STANDINS" "$M$STANDINS"
mount --bind "$D/node-bin" "$M/usr/local/sbin"
mount --bind "$D/ssh" "$M$D/ssh"
# root's shell start-up files of a fresh system: sshd's bash -c reads ~/.bashrc, and this
# machine's may run tools of its own (or wait on their locks).
for f in .bashrc .profile .bash_profile .bash_login .bash_logout; do rm -f "$M/root/$f"; done
cp /etc/skel/.bashrc /etc/skel/.profile "$M/root/" 2>/dev/null || true
for _ in $(seq 200); do ip link show eth0 >/dev/null 2>&1 && break; sleep 0.05; done
ip link set lo up
sysctl -qw net.ipv4.conf.eth0.route_localnet=1
ip addr add "$NODE/30" dev eth0
ip link set eth0 up
ip route add table local "$PEER/32" dev eth0 src "$NODE"
printf 'root:%s\n' "$NODE_PASSWORD" | chroot "$M" chpasswd
unset NODE_PASSWORD
chroot "$M" /usr/sbin/sshd -D -e -f "$D/ssh/sshd_config" &
wait
)";

// The node's systemctl: the recording stand-in, then the agent's restart as systemd would do it.
constexpr const char* kSystemctl = R"(
"$STANDIN" "$@"; status=$?
if [ "$status" -eq 0 ] && [ "$1" = restart ] && [ "$2" = openvpn-status-server.service ]; then
  pidfile=/run/tarvo-agent.pid
  if [ -f "$pidfile" ]; then
    old=$(cat "$pidfile")
    kill "$old" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$old" 2>/dev/null || break; sleep 0.05; done
  fi
  cd /root
  setsid /root/tarvo-agent >>/var/log/tarvo-agent.log 2>&1 </dev/null &
  echo $! >"$pidfile"
fi
exit "$status"
)";

void write_file(const std::string& path, const std::string& content, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "<type> <key>" of a public key file, without its comment.
std::string public_key(const std::string& public_key_file) {
  std::istringstream words(read_file(public_key_file).value_or(""));
  std::string type, blob;
  words >> type >> blob;
  return type + " " + blob;
}

void run_or_throw(const std::vector<std::string>& argv) {
  proc::Result r = proc::run(argv, {.env = {{"PATH", kSystemPath}}, .timeout = 20});
  if (!r.ok()) {
    std::string line;
    for (const auto& arg : argv) line += " " + arg;
    throw std::runtime_error("node host:" + line + " failed: " + r.err + r.error);
  }
}

std::string namespace_of(int pid) {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
  return ec ? "" : target.string();
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

NodeHost::NodeHost(std::string password)
    : password_(std::move(password)),
      standins_({"systemctl", "apt-get", "dpkg", "dpkg-query", "pkill"}) {
  for (int slot = 0; slot < 64 && slot_ < 0; ++slot) {
    std::string lock =
        (fs::temp_directory_path() / ("tarvo-node-slot-" + std::to_string(slot))).string();
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      slot_ = slot;
      slot_lock_ = fd;
    } else {
      ::close(fd);
    }
  }
  if (slot_ < 0) throw std::runtime_error("node host: every slot is taken");
  int slot = slot_;
  local_address_ = "127.0.186." + std::to_string(4 * slot + 1);
  address_ = "127.0.186." + std::to_string(4 * slot + 2);
  link_ = "tarvo-node" + std::to_string(slot);
  try {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-node-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("node host: mkdtemp failed");
    dir_ = tmpl;
    start();
  } catch (...) {
    stop();
    throw;
  }
}

NodeHost::~NodeHost() {
  stop();
}

void NodeHost::start() {
  for (const char* sub : {"layers", "merged", "ssh", "node-bin"})
    fs::create_directory(dir_ + "/" + sub);
  fs::permissions(dir_ + "/ssh", fs::perms::owner_all);
  std::string key = dir_ + "/ssh/host_ed25519_key";
  run_or_throw({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tarvo-node", "-f", key});
  write_file(dir_ + "/ssh/sshd_config",
             "ListenAddress " + address_ +
                 ":22\n"
                 "HostKey " +
                 key +
                 "\n"
                 "PermitRootLogin yes\n"
                 "PasswordAuthentication yes\n"
                 "KbdInteractiveAuthentication no\n"
                 "PubkeyAuthentication no\n"
                 "AuthorizedKeysFile none\n"
                 "UsePAM no\n"
                 "UseDNS no\n"
                 "PidFile none\n"
                 "PrintMotd no\n"
                 "MaxStartups 50\n"
                 "Subsystem sftp /usr/lib/openssh/sftp-server\n",
             fs::perms::owner_read | fs::perms::owner_write);
  for (const char* name : {"apt-get", "dpkg", "dpkg-query", "pkill"}) run_first(name, "");
  std::string standin_bin = standins_.bin_dir();
  write_file(dir_ + "/node-bin/systemctl",
             "#!/bin/bash\nSTANDIN='" + standin_bin + "/systemctl'" + kSystemctl,
             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                 fs::perms::others_read | fs::perms::others_exec);
  write_file(dir_ + "/node-init.sh", kInitScript, fs::perms::owner_read | fs::perms::owner_write);

  // A link of an earlier run that did not end cleanly.
  proc::run({"ip", "link", "del", link_}, {.env = {{"PATH", kSystemPath}}, .timeout = 10});

  std::string standins_dir = fs::path(standin_bin).parent_path().string();
  std::vector<std::string> args = {
      "unshare",      "--net",         "--mount",      "--pid",     "--fork",
      "--kill-child", "--propagation", "private",      "/bin/bash", dir_ + "/node-init.sh",
      dir_,           address_,        local_address_, standins_dir};
  std::vector<std::string> env = {std::string("PATH=") + kSystemPath, "NODE_PASSWORD=" + password_,
                                  "LANG=C"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string log_path = dir_ + "/init.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("node host: cannot open " + log_path);
  int parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The namespaces end with the test process, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::setpgid(0, 0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execve("/usr/bin/unshare", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid_ < 0) throw std::runtime_error("node host: fork failed");

  std::string own = namespace_of(::getpid());
  if (!wait_for(
          [&] {
            std::string ns = namespace_of(pid_);
            return !ns.empty() && ns != own;
          },
          std::chrono::seconds(10))) {
    throw std::runtime_error("node host: the network namespace did not appear: " + sshd_log());
  }
  std::string pid = std::to_string(pid_);
  // The kernel may still be taking down the same link of an earlier host.
  bool linked = wait_for(
      [&] {
        return proc::run({"ip", "link", "add", link_, "type", "veth", "peer", "name", "eth0",
                          "netns", pid},
                         {.env = {{"PATH", kSystemPath}}, .timeout = 10})
            .ok();
      },
      std::chrono::seconds(10));
  if (!linked) throw std::runtime_error("node host: cannot create the link " + link_);
  run_or_throw({"sysctl", "-qw", "net.ipv4.conf." + link_ + ".route_localnet=1"});
  run_or_throw({"ip", "addr", "add", local_address_ + "/30", "dev", link_});
  run_or_throw({"ip", "link", "set", link_, "up"});
  // More specific than "local 127.0.0.0/8 dev lo": the node's address is reached over the link.
  run_or_throw({"ip", "route", "add", "table", "local", address_ + "/32", "dev", link_, "src",
                local_address_});
  bool listening = wait_for(
      [&] {
        try {
          tcp::Connection::open(address_, 22, 0.2, 0.2);
          return true;
        } catch (const tcp::Error&) {
          return false;
        }
      },
      std::chrono::seconds(15));
  if (!listening) throw std::runtime_error("node host: sshd does not answer: " + sshd_log());
}

void NodeHost::stop() {
  // Taking one end of the pair down takes both, at once.
  proc::run({"ip", "link", "del", link_}, {.env = {{"PATH", kSystemPath}}, .timeout = 10});
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  if (slot_lock_ >= 0) ::close(slot_lock_);
  slot_lock_ = -1;
}

void NodeHost::run_first(std::string_view tool, const std::string& script) {
  write_file(dir_ + "/node-bin/" + std::string(tool),
             "#!/bin/bash\n" + script + "\nexec '" + standins_.bin_dir() + "/" + std::string(tool) +
                 "' \"$@\"\n",
             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                 fs::perms::others_read | fs::perms::others_exec);
}

void NodeHost::in_network(const std::function<void()>& made) const {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      int ns = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        if (ns >= 0) ::close(ns);
        throw std::runtime_error("node host: cannot join the node's network namespace");
      }
      ::close(ns);
      made();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

std::string NodeHost::host_key() const {
  return public_key(dir_ + "/ssh/host_ed25519_key.pub");
}

std::string NodeHost::foreign_known_hosts_line() const {
  std::string key = dir_ + "/foreign_key";
  fs::remove(key);
  fs::remove(key + ".pub");
  run_or_throw({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
  return address_ + " " + public_key(key + ".pub");
}

std::string NodeHost::upper_dir() const {
  return "/proc/" + std::to_string(pid_) + "/root" + dir_ + "/layers/upper";
}

std::optional<std::string> NodeHost::written(std::string_view node_path) const {
  return read_file(upper_dir() + std::string(node_path));
}

int NodeHost::written_mode(std::string_view node_path) const {
  struct stat st {};
  if (::stat((upper_dir() + std::string(node_path)).c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::string NodeHost::sshd_log() const {
  return read_file(dir_ + "/init.log").value_or("");
}

bool NodeHost::agent_answers() const {
  return eventually(
      [&] {
        auto reply = raw_exchange(address_, 7506,
                                  "GET / HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n",
                                  std::chrono::seconds(2));
        return reply.bytes.starts_with("HTTP/1.1 200");
      },
      std::chrono::seconds(20));
}

std::string NodeHost::agent_log() const {
  return written("/var/log/tarvo-agent.log").value_or("");
}

void stage_agent_program(const TempRoot& root, const std::string& program) {
  std::error_code ec;
  std::filesystem::create_directories(root.path("/root"));
  std::filesystem::create_hard_link(program, root.path("/root/tarvo-agent"), ec);
  if (ec) std::filesystem::copy_file(program, root.path("/root/tarvo-agent"));
}

}  // namespace tarvo::testing
