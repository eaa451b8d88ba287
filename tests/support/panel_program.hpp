#pragma once
// A run of a real tarvocore program in a test root: its environment from the test only, its
// working folder the root's /root (as under its unit), its output in files at the top of the
// root, and loopback helpers to reach it.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace tarvo::testing {

// Start-up under the sanitizers takes a while on a busy machine.
inline constexpr std::chrono::seconds kProgramStartLimit{60};

// Where free_port() keeps a lock file for each port it handed out.
inline constexpr const char* kPortLocks = "/tmp/tarvo-test-ports";
// A loopback port that nothing listens on, handed to no other test process while this one runs
// (-1 when none is found).
int free_port();

// A TCP connection to 127.0.0.1:port, or -1.
int connect_to(int port);

// The whole file, "" when it cannot be read.
std::string read_whole_file(const std::string& path);

// The installation settings beside `program` with every outside address of the router on
// loopback (nothing listens there), so that the program's start-up fetches and probes never
// leave the machine; written at the top of the root, outside its system folders. Its path.
std::string loopback_install_file(const TempRoot& root, const std::string& program);

class PanelProgram {
 public:
  // Starts `program` with PANEL_PORT=port, PANEL_BIND_ADDRESS=127.0.0.1 and TARVO_ROOT=the
  // root, then `env` over them; the variables the program reads are taken from nowhere else.
  // Its outputs go to <root>/<name>.out and .err.
  PanelProgram(const TempRoot& root, int port, std::string name,
               const std::map<std::string, std::string>& env, std::vector<std::string> args,
               std::string program);
  ~PanelProgram() { stop(); }
  PanelProgram(const PanelProgram&) = delete;
  PanelProgram& operator=(const PanelProgram&) = delete;

  // Stops a program that still runs: SIGTERM, then SIGKILL when it does not end in time.
  void stop();

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // Whether the process has not been reaped yet (reaps it when it has ended).
  bool running();

  // Waits for the process to end; its wait status, or nullopt when it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kProgramStartLimit);

  // Waits until the port takes connections while the process runs.
  bool wait_serving(int port);

  std::string out() const { return read_whole_file(out_path_); }
  // Standard output after a newline, so that a whole line is found as "\n" + line + "\n".
  std::string out_lines() const { return "\n" + out(); }
  std::string err() const { return read_whole_file(err_path_); }
  // Both outputs, for failure messages.
  std::string logs() const { return "stdout:\n" + out() + "\nstderr:\n" + err(); }

 private:
  std::string out_path_, err_path_, cwd_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tarvo::testing
