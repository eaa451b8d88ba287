#pragma once
// Recording stand-ins for commands that would change the host. The fixture makes a temporary
// bin folder and puts it first on PATH (restored afterwards); every installed stand-in records
// each call (argv, standard input, changed environment) and plays a scripted reply, which
// works for commands run through tarvo::proc from any thread.
//
// A reply is chosen per call: first a queued reply (used once, in the order queued), then a
// reply for an argument prefix (the first one given that matches), then the command's default;
// without any, the stand-in ends with status 0 and no output. The reply's output is written
// first, then its delay passes, then it ends with its status.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/path_first.hpp"

namespace tarvo::testing {

struct Reply {
  int status = 0;     // exit status; a negative value ends the stand-in by that signal
  std::string out{};  // written to standard output
  std::string err{};  // written to standard error
  double delay = 0;   // seconds waited after the output, before the stand-in ends
};

struct Call {
  std::vector<std::string> argv;  // argv[0] is the command name
  std::string input;              // everything the command read from standard input
  // The variables that differ from the environment the test process had when the fixture was
  // made (added or changed), e.g. SSHPASS given to one command.
  std::map<std::string, std::string> env;

  const std::string& name() const { return argv.front(); }
  // argv joined with single spaces ("systemctl restart wg-quick@wg0"), for readable checks.
  std::string line() const;
};

class Standins {
 public:
  // Installs the given stand-ins (more can be installed later).
  explicit Standins(const std::vector<std::string>& names = {});
  ~Standins();
  Standins(const Standins&) = delete;
  Standins& operator=(const Standins&) = delete;

  // The tools that the system uses to change the host: systemctl, iptables, ip, wg-quick,
  // sshpass, ufw, sysctl, netfilter-persistent.
  static const std::vector<std::string>& host_tools();

  // Installs a stand-in for a command name (any name without '/'); installing again is a no-op.
  void install(std::string_view name);
  void install(const std::vector<std::string>& names);

  // The reply of every call of `name` that nothing more specific takes (replaces the last).
  void reply(std::string_view name, Reply reply);
  // A reply for the next call of `name` only; several are used in the order given.
  void queue(std::string_view name, Reply reply);
  // A reply for every call of `name` whose arguments after the name start with `prefix`.
  void reply_to(std::string_view name, const std::vector<std::string>& prefix, Reply reply);
  // The setters above install the stand-in when needed.

  // Every call so far, in the order made; or only those of one command.
  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view name) const;
  // Call::line() of every call so far.
  std::vector<std::string> lines() const;
  // Forgets the calls recorded so far (the replies stay).
  void clear_calls();

  const std::string& bin_dir() const { return bin_; }

 private:
  void add_rule(std::string_view name, int rank, long uses, const std::vector<std::string>& prefix,
                const Reply& reply, bool replace_same);

  std::string dir_, bin_, state_;
  std::map<std::string, std::string> start_env_;
  std::optional<PathFirst> path_;
};

}  // namespace tarvo::testing
