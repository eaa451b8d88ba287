#pragma once
// The real tarvo-agent program (TARVO_AGENT_PROGRAM, set by the build) run by a test: the test's
// root as TARVO_ROOT, the test's environment otherwise (so stand-ins first on PATH apply), and its
// output in /tmp/agent.out and /tmp/agent.err of the root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_root.hpp"

extern char** environ;

namespace tarvo::agent {

using namespace std::chrono_literals;

// A run of the program with the test's root as TARVO_ROOT and its output in files there.
class Program {
 public:
  Program(const testing::TempRoot& root, const std::string& config_path)
      : Program(root.dir(), config_path) {}
  // The same with the folder `root_dir` as TARVO_ROOT (a node's root inside the test's).
  Program(const std::string& root_dir, const std::string& config_path) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "TARVO_ROOT=", 11) != 0) env.emplace_back(*e);
    }
    env.push_back("TARVO_ROOT=" + root_dir);
    std::vector<std::string> args = {TARVO_AGENT_PROGRAM, "--config", config_path};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = root_dir + "/tmp/agent.out", err = root_dir + "/tmp/agent.err";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Its start under the sanitizers takes a moment: the test goes on once it listens (or has
    // ended), so that its first request is not refused (which would start the node transport's
    // failure cool-down for the address).
    if (pid_ > 0) {
      testing::eventually(
          [&] {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_) {
              return true;
            }
            return read_file(err).find("tarvo-agent listening on ") != std::string::npos;
          },
          60s, 5ms);
    }
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void terminate() { ::kill(pid_, SIGTERM); }
  // The exit status once the program has ended within the limit; -1 otherwise.
  int exit_code(std::chrono::milliseconds limit = 20s) {
    testing::eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exited_ = true;
          code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        limit);
    return exited_ ? code_ : -1;
  }

 private:
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace tarvo::agent
