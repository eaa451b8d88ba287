#include "base/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/deadline.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"

extern char** environ;

namespace tarvo::proc {
namespace {

using Clock = std::chrono::steady_clock;

// How often a reader that may stop the command is asked while no output arrives.
constexpr int kReaderLookMs = 50;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Python's repr() of a str, as it appears in OSError texts.
std::string py_repr(std::string_view s) {
  char quote = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos)
                   ? '"'
                   : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

std::string os_error(int err, std::string_view name) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py_repr(name);
}

// Finds the program as execvp would, in the given PATH ("/bin:/usr/bin" when unset). Returns
// the path to run, or sets err.
std::string find_program(const std::string& name, const char* path_env, int& err) {
  err = 0;
  if (name.empty()) {
    err = ENOENT;
    return {};
  }
  if (name.find('/') != std::string::npos) return name;
  std::string_view dirs = path_env ? path_env : "/bin:/usr/bin";
  bool denied = false;
  for (size_t start = 0;;) {
    size_t end = dirs.find(':', start);
    std::string_view dir =
        dirs.substr(start, end == std::string_view::npos ? dirs.npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      denied = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  err = denied ? EACCES : ENOENT;
  return {};
}

// The child's environment: the process environment with the additions applied.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string key(entry.substr(0, entry.find('=')));
    if (!extra.contains(key)) env.emplace_back(entry);
  }
  for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnSetup {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_session = false;
};

// Starts the program; returns its pid, or -1 with the error text set.
pid_t spawn(const std::vector<std::string>& argv, const Options& options, const SpawnSetup& io,
            std::string& error) {
  if (argv.empty()) {
    error = "empty command";
    return -1;
  }
  auto path_it = options.env.find("PATH");
  const char* path_env =
      path_it != options.env.end() ? path_it->second.c_str() : std::getenv("PATH");
  int err = 0;
  std::string program = find_program(argv[0], path_env, err);
  if (err != 0) {
    error = os_error(err, argv[0]);
    return -1;
  }
  std::string cwd = options.cwd.empty() ? std::string() : paths::real(options.cwd);
  if (!cwd.empty()) {
    struct stat st {};
    if (::stat(cwd.c_str(), &st) != 0) {
      error = os_error(errno, options.cwd);
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
      error = os_error(ENOTDIR, options.cwd);
      return -1;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, io.stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, io.stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, io.stderr_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= io.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<std::string> env = child_environment(options.env);
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = os_error(rc, argv[0]);
    return -1;
  }
  return pid;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

bool child_exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid (and process group id) stays reserved until
  // the final waitpid.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Blocks SIGPIPE in this thread while writing to the child, so a child that closes its input
// early gives EPIPE instead of ending the process; a SIGPIPE raised meanwhile is discarded.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is available; closes the descriptor at end of file or on error.
void drain(Fd& fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.close();
    return;
  }
}

// Writes what the pipe takes; closes the descriptor when all is written or the child is gone.
void feed(Fd& fd, std::string_view input, size_t& written) {
  while (written < input.size()) {
    ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // EPIPE: the child does not read any more
  }
  fd.close();
}

// The end of the run: the command's own time limit or the calling thread's deadline, whichever
// comes first (the latter may move while the command runs).
struct Limit {
  bool own = false;
  Clock::time_point own_end{};

  bool bounded() const { return own || deadline::current().has_value(); }
  Clock::time_point end() const {
    std::optional<Clock::time_point> thread_end = deadline::current();
    if (!own) return thread_end.value_or(Clock::time_point::max());
    return thread_end ? std::min(own_end, *thread_end) : own_end;
  }
};

int poll_ms(const Limit& limit, int cap_ms) {
  if (!limit.bounded()) return cap_ms;
  // A thread deadline may be brought forward meanwhile: look at it again soon.
  if (deadline::current() && (cap_ms < 0 || cap_ms > deadline::kRecheck.count()))
    cap_ms = static_cast<int>(deadline::kRecheck.count());
  Clock::time_point deadline = limit.end();
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  long long ms = (left.count() + 999) / 1000;
  if (cap_ms >= 0 && ms > cap_ms) return cap_ms;
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

Result not_started(std::string error) {
  Result r;
  r.started = false;
  r.exit_code = kNotStarted;
  r.error = std::move(error);
  return r;
}

std::string timed_out_text(double seconds) {
  return "command timed out after " + pytext::number_text(seconds) + "s";
}

}  // namespace

bool on_path(const std::string& name) {
  int err = 0;
  return !find_program(name, std::getenv("PATH"), err).empty();
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (deadline::expired()) {
    // The calling thread's deadline has passed: the command is not started at all.
    Result r = not_started(timed_out_text(0));
    r.timed_out = true;
    return r;
  }
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
    return not_started(os_error(errno, "pipe"));
  bool with_input = options.input.has_value();
  if (with_input) {
    if (!make_pipe(in_r, in_w)) return not_started(os_error(errno, "pipe"));
  } else {
    in_r.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in_r.get() < 0) return not_started(os_error(errno, "/dev/null"));
  }

  std::string error;
  SpawnSetup io{in_r.get(), out_w.get(), err_w.get(), false};
  SigpipeGuard sigpipe_guard;
  pid_t pid = spawn(argv, options, io, error);
  if (pid < 0) return not_started(std::move(error));
  in_r.close();
  out_w.close();
  err_w.close();

  const auto start = Clock::now();
  Limit limit;
  limit.own = std::isfinite(options.timeout);
  if (limit.own)
    limit.own_end =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(std::max(0.0, std::min(options.timeout, 1e9))));
  bool own_limit_passed = false;

  Result result;
  set_nonblocking(out_r.get());
  set_nonblocking(err_r.get());
  std::string_view input = with_input ? std::string_view(*options.input) : std::string_view();
  size_t written = 0;
  if (with_input) {
    set_nonblocking(in_w.get());
    if (input.empty()) in_w.close();
  }

  bool exited = false;
  int poll_error = 0;
  int wait_ms = 1;
  for (;;) {
    bool pipes_open = in_w.get() >= 0 || out_r.get() >= 0 || err_r.get() >= 0;
    if (!pipes_open) {
      exited = exited || child_exited(pid);
      if (exited) break;
    }
    if (limit.bounded()) {
      auto now = Clock::now();
      if (now >= limit.end()) {
        result.timed_out = true;
        own_limit_passed = limit.own && now >= limit.own_end;
        break;
      }
    }
    pollfd fds[3];
    Fd* owners[3];
    nfds_t n = 0;
    for (Fd* fd : {&out_r, &err_r}) {
      if (fd->get() >= 0) {
        owners[n] = fd;
        fds[n++] = {fd->get(), POLLIN, 0};
      }
    }
    if (in_w.get() >= 0) {
      owners[n] = &in_w;
      fds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (n == 0) {
      // Output closed but the child still runs: check on it in growing steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms(limit, wait_ms)));
      wait_ms = std::min(wait_ms * 2, 50);
      continue;
    }
    int ready = ::poll(fds, n, poll_ms(limit, options.keep_going ? kReaderLookMs : -1));
    if (ready < 0 && errno != EINTR) {
      poll_error = errno;
      break;
    }
    const std::size_t seen = result.out.size();
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == &in_w)
        feed(in_w, input, written);
      else
        drain(*owners[i], owners[i] == &out_r ? result.out : result.err);
    }
    if (options.keep_going && !options.keep_going(std::string_view(result.out).substr(seen))) {
      result.stopped = true;
      break;
    }
  }

  in_w.close();
  if (result.stopped) {
    ::kill(-pid, SIGKILL);
    result.error = "command stopped by its reader";
  }
  if (poll_error != 0) {
    ::kill(-pid, SIGKILL);  // the child cannot be watched any more: end it
    result.error = os_error(poll_error, "poll");
  }
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    // Keep what the group wrote before it died; a member that left the group may hold the
    // pipes open, so this is bounded.
    auto until = Clock::now() + std::chrono::milliseconds(200);
    while ((out_r.get() >= 0 || err_r.get() >= 0) && Clock::now() < until) {
      pollfd fds[2];
      Fd* owners[2];
      nfds_t n = 0;
      for (Fd* fd : {&out_r, &err_r}) {
        if (fd->get() >= 0) {
          owners[n] = fd;
          fds[n++] = {fd->get(), POLLIN, 0};
        }
      }
      if (::poll(fds, n, 20) < 0 && errno != EINTR) break;
      for (nfds_t i = 0; i < n; ++i)
        if (fds[i].revents != 0) drain(*owners[i], owners[i] == &out_r ? result.out : result.err);
    }
    // Ended by its own limit: that limit; by the thread's deadline: the time the command had,
    // to the millisecond.
    double had =
        std::round(std::chrono::duration<double>(limit.end() - start).count() * 1000) / 1000;
    result.error = timed_out_text(own_limit_passed ? options.timeout : std::max(had, 0.0));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = decode_status(status);
  return result;
}

Result run_script(std::string_view script, const Options& options,
                  const std::vector<std::string>& args) {
  std::vector<std::string> argv{"bash", "-c", std::string(script), "bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

std::string shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (unsigned char c : word) {
    bool word_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word_char &&
        std::string_view("@%+=:,./-").find(static_cast<char>(c)) == std::string_view::npos) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

Detached start_detached(const std::vector<std::string>& argv, const Options& options,
                        const std::string& log_path) {
  Detached d;
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd sink(log_path.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                           : ::open(paths::real(log_path).c_str(),
                                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600));
  if (null_in.get() < 0 || sink.get() < 0) {
    d.error = os_error(errno, log_path.empty() ? "/dev/null" : log_path);
    return d;
  }
  SpawnSetup io{null_in.get(), sink.get(), sink.get(), true};
  pid_t pid = spawn(argv, options, io, d.error);
  if (pid < 0) return d;
  d.pid = pid;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return d;
}

}  // namespace tarvo::proc
