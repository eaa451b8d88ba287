// The recording stand-in. Each installed command is a script "#!<this program>", so the
// kernel starts this program with the script's path first: the command name and the stand-in
// folder come from it. The program reads all of its standard input, records the call, picks
// the reply rule, writes the reply's output, waits its delay and ends with its status (a
// negative status ends it by that signal).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/standin/standin_format.hpp"

extern char** environ;

namespace sf = tarvo::testing::standin_format;

namespace {

std::string read_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool matches(const sf::Rule& rule, const std::vector<std::string>& argv) {
  if (rule.name != argv[0] || rule.uses == 0) return false;
  if (rule.prefix.size() + 1 > argv.size()) return false;
  for (size_t i = 0; i < rule.prefix.size(); ++i)
    if (rule.prefix[i] != argv[i + 1]) return false;
  return true;
}

// Records the call and takes the reply, under the state lock.
sf::Rule record_and_pick(const std::string& state, const sf::Record& record) {
  sf::StateLock lock(state);
  if (!lock.held()) {
    std::fprintf(stderr, "stand-in: cannot lock %s/lock\n", state.c_str());
    std::exit(98);
  }
  {
    std::ofstream log(state + "/calls.log", std::ios::binary | std::ios::app);
    log << sf::format_record(record) << '\n';
  }
  std::vector<sf::Rule> rules = sf::read_rules(state);
  int best = -1;
  for (size_t i = 0; i < rules.size(); ++i)
    if (matches(rules[i], record.argv) && (best < 0 || rules[i].rank < rules[best].rank))
      best = static_cast<int>(i);
  if (best < 0) return sf::Rule{};
  sf::Rule chosen = rules[best];
  if (chosen.uses > 0) {
    if (--rules[best].uses == 0) rules.erase(rules.begin() + best);
    sf::write_rules(state, rules);
  }
  return chosen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "stand-in: start me through a script in a stand-in bin folder\n");
    return 99;
  }
  std::string script = argv[1];
  auto slash = script.rfind('/');
  std::string bin = slash == std::string::npos ? "." : script.substr(0, slash);
  auto bin_slash = bin.rfind('/');
  std::string state = (bin_slash == std::string::npos ? "." : bin.substr(0, bin_slash)) + "/state";

  sf::Record record;
  record.argv.push_back(slash == std::string::npos ? script : script.substr(slash + 1));
  for (int i = 2; i < argc; ++i) record.argv.emplace_back(argv[i]);
  record.input = read_stdin();
  for (char** e = environ; e && *e; ++e) record.env.emplace_back(*e);

  sf::Rule reply = record_and_pick(state, record);
  ::signal(SIGPIPE, SIG_IGN);
  write_all(1, reply.out);
  write_all(2, reply.err);
  if (reply.delay > 0) {
    timespec ts{static_cast<time_t>(reply.delay),
                static_cast<long>((reply.delay - std::floor(reply.delay)) * 1e9)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  if (reply.status < 0) {
    ::signal(-reply.status, SIG_DFL);
    ::raise(-reply.status);
  }
  return reply.status;
}
