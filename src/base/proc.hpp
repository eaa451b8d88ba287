#pragma once
// The one command runner of the system. A command is an argv list, never a shell string built
// from input; `bash -c` is only used for fixed scripts (run_script), with any data passed as
// positional arguments or quoted by shell_quote().
//
// Every child runs in its own process group with all descriptors but 0, 1 and 2 closed, the
// signal mask emptied and all signal dispositions reset to the default. Its standard input is
// the given text, or /dev/null when there is none.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::proc {

// The time limit a command gets when the caller names none, in seconds.
inline constexpr double kDefaultTimeout = 60.0;

// The exit code of a command that could not be started (together with started == false).
inline constexpr int kNotStarted = 127;

struct Options {
  // Text written to the child's standard input, which is then closed. Without it the child
  // reads /dev/null.
  std::optional<std::string> input{};
  // Variables set on top of the process environment (an entry replaces a variable of the same
  // name). A PATH given here is also the one searched for the program.
  std::map<std::string, std::string> env{};
  // The child's working folder, a system path (mapped by paths::real()); "" keeps the current.
  std::string cwd{};
  // The time limit in seconds. When it passes, the whole process group is killed with SIGKILL.
  // An infinite value means no limit. The calling thread's deadline (base/deadline) cuts it
  // short, also when another thread brings that deadline forward while the command runs; a
  // command whose thread deadline has passed already is not started (started false, timed_out
  // true).
  double timeout = kDefaultTimeout;
  // Called with each piece of standard output as it arrives (kept in `out` as well), and with
  // an empty piece about every 50 ms while none does. Answering false ends the whole process
  // group at once (Result::stopped): a reader that has seen enough need not wait for the rest.
  std::function<bool(std::string_view)> keep_going{};
};

struct Result {
  // The exit status; -N when the child was ended by signal N (-9 after a time-out);
  // kNotStarted when it could not be started.
  int exit_code = 0;
  std::string out;         // everything the command wrote to standard output (partial on time-out)
  std::string err;         // everything the command wrote to standard error (partial on time-out)
  bool started = true;     // false when the program could not be started
  bool timed_out = false;  // the time limit passed and the process group was killed
  bool stopped = false;    // keep_going answered false and the process group was killed
  // "" when the command ran to its end; "command timed out after 2.5s" on time-out; for a
  // command that could not be started the reason, as "[Errno 2] No such file or directory:
  // 'name'"; "command stopped by its reader" when keep_going ended it.
  std::string error{};

  bool ok() const { return started && !timed_out && exit_code == 0 && error.empty(); }
};

// Runs argv[0] (searched in PATH when it holds no '/') with the given arguments, waits for it
// to end or the time limit, and returns what it wrote. Never throws for a failing command.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// Whether a program of that name would be found and could be run (the search of run()).
bool on_path(const std::string& name);

// Runs a fixed script with `bash -c script bash args...`: the arguments are $1, $2, ... inside.
Result run_script(std::string_view script, const Options& options = {},
                  const std::vector<std::string>& args = {});

// Quotes a word for a POSIX shell exactly as Python's shlex.quote does: "" -> "''", a word of
// only [A-Za-z0-9_@%+=:,./-] unchanged, anything else in single quotes with each ' as '"'"'.
std::string shell_quote(std::string_view word);

struct Detached {
  int pid = -1;       // the child's process id, or -1 when it could not be started
  std::string error;  // why it could not be started ("" when pid > 0)
};

// Starts a long-running child in its own session without waiting for it (it is reaped in the
// background when it ends). Its output goes to log_path (a system path, appended, created 0600)
// or to /dev/null when log_path is "". options.input and options.timeout are not used.
Detached start_detached(const std::vector<std::string>& argv, const Options& options = {},
                        const std::string& log_path = "");

}  // namespace tarvo::proc
