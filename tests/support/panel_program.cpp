#include "support/panel_program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace tarvo::testing {

using namespace std::chrono_literals;

namespace {

// Whether 127.0.0.1:port can be bound now.
bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// The first port of the range the kernel hands out to unbound and outgoing sockets.
int ephemeral_start() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > 0 ? low : 32768;
}

}  // namespace

// A port that nothing listens on, held for this process alone: below the kernel's ephemeral
// range (so no outgoing connection takes it) and under an exclusive lock of a file of its own in
// kPortLocks, kept until the process ends, so that the test processes running side by side never
// hand one port to two programs.
int free_port() {
  static std::mutex lock;
  static std::mt19937 pick{std::random_device{}()};
  std::lock_guard hold(lock);
  const int high = ephemeral_start();
  const int low = std::max(1024, high - 12000);
  std::error_code ec;
  std::filesystem::create_directories(kPortLocks, ec);
  for (int attempt = 0; attempt < 4000; ++attempt) {
    const int port = low + static_cast<int>(pick() % static_cast<unsigned>(high - low));
    const std::string path = std::string(kPortLocks) + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) return port;  // fd stays open
    ::close(fd);
  }
  return -1;
}

// A TCP connection to 127.0.0.1:port, or -1.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // While nothing listens on a port of the ephemeral range, a connect to it can be given that
  // very port as its own and connect to itself: that is not the program answering.
  sockaddr_in own{};
  socklen_t size = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) == 0 &&
      own.sin_port == addr.sin_port) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string loopback_install_file(const TempRoot& root, const std::string& program) {
  pyjson::Json doc =
      pyjson::loads(read_whole_file(program.substr(0, program.rfind('/')) + "/install.json"));
  doc["geosite_mirror_url_template"] = "http://127.0.0.1:9/rule-set/geosite-{slug}.srs";
  doc["connectivity_check_url"] = "http://127.0.0.1:9/generate_204";
  doc["dns_ir_candidates"] = pyjson::Json::array({"127.0.0.1"});
  doc["dns_probe_port"] = 9;
  const std::string path = root.dir() + "/install.json";
  std::ofstream(path) << pyjson::dumps(doc);
  return path;
}

PanelProgram::PanelProgram(const TempRoot& root, int port, std::string name,
                           const std::map<std::string, std::string>& env,
                           std::vector<std::string> args, std::string program)
    : out_path_(root.dir() + "/" + name + ".out"), err_path_(root.dir() + "/" + name + ".err") {
  // The variables the program reads come from the test only.
  static const char* const kOwn[] = {"PANEL_PORT",
                                     "PANEL_BIND_ADDRESS",
                                     "TARVO_ROOT",
                                     "ADMIN_USERNAME",
                                     "ADMIN_PASSWORD",
                                     "TARVO_INSTALL_FILE",
                                     "PANEL_LOG_PATH",
                                     "DIAG_KEEP_DAYS",
                                     "PANEL_TRAFFIC_TICK_SECONDS",
                                     "PANEL_HELD_SWEEP_SECONDS"};
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool own = false;
    for (const char* name : kOwn) {
      own = own || (entry.starts_with(name) && entry.substr(std::strlen(name)).starts_with('='));
    }
    if (!own) vars.emplace_back(entry);
  }
  std::map<std::string, std::string> mine = {{"PANEL_PORT", std::to_string(port)},
                                             {"PANEL_BIND_ADDRESS", "127.0.0.1"},
                                             {"TARVO_ROOT", root.dir()}};
  for (const auto& [k, v] : env) mine[k] = v;
  for (const auto& [k, v] : mine) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // It runs in its root's /root, where it writes panel.log, as under its unit.
  cwd_ = root.path("/root");
  posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

void PanelProgram::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(30s)) {
    ::kill(pid_, SIGKILL);
    wait_exit(30s);
  }
}

bool PanelProgram::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

std::optional<int> PanelProgram::wait_exit(std::chrono::milliseconds limit) {
  eventually([&] { return !running(); }, limit);
  return status_;
}

namespace {

// Whether the process `pid` holds a socket listening on TCP `port`: another test's program that
// took the same free port answers a connection too, before this one listens.
bool listens_on(pid_t pid, int port) {
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == port_hex)
        inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

}  // namespace

bool PanelProgram::wait_serving(int port) {
  return eventually([&] { return !running() || listens_on(pid_, port); }, kProgramStartLimit) &&
         running();
}

}  // namespace tarvo::testing
