#include "base/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/deadline.hpp"
#include "support/temp_root.hpp"

namespace tarvo::proc {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(Run, OnPathFindsWhatRunWouldStart) {
  EXPECT_TRUE(on_path("sh"));
  EXPECT_FALSE(on_path("tarvo-no-such-tool"));
  EXPECT_FALSE(on_path(""));
}

TEST(Run, RealCommands) {
  ::setenv("TARVO_PROC_TEST_INHERITED", "base", 1);
  struct Case {
    std::vector<std::string> argv;
    Options options;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"true"}, {}, 0, "", ""},
      {{"false"}, {}, 1, "", ""},
      {{"sh", "-c", "exit 3"}, {}, 3, "", ""},
      {{"sh", "-c", "kill -TERM $$"}, {}, -15, "", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 4"}, {}, 4, "out\n", "err\n"},
      {{"cat"},
       {.input = std::string("line 1\n\0binary\xff", 14)},
       0,
       std::string("line 1\n\0binary\xff", 14),
       ""},
      {{"cat"}, {}, 0, "", ""},  // no input: /dev/null
      {{"sh", "-c", "printf '%s|%s' \"$TARVO_PROC_TEST_ADDED\" \"$TARVO_PROC_TEST_INHERITED\""},
       {.env = {{"TARVO_PROC_TEST_ADDED", "a b"}}},
       0,
       "a b|base",
       ""},
      {{"sh", "-c", "printf %s \"$TARVO_PROC_TEST_INHERITED\""},
       {.env = {{"TARVO_PROC_TEST_INHERITED", "replaced"}}},
       0,
       "replaced",
       ""},
      {{"/bin/pwd"}, {.cwd = "/"}, 0, "/\n", ""},
  };
  for (const auto& c : cases) {
    Result r = run(c.argv, c.options);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(r.out, c.out) << c.argv.back();
    EXPECT_EQ(r.err, c.err) << c.argv.back();
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.ok(), c.exit_code == 0);
  }
  ::unsetenv("TARVO_PROC_TEST_INHERITED");
}

class RunInRoot : public testing::TempRootTest {};

TEST_F(RunInRoot, WorkingFolderIsASystemPath) {
  root_.write("/srv/app/marker", "");
  Result r = run({"sh", "-c", "ls; pwd -P"}, {.cwd = "/srv/app"});
  EXPECT_EQ(r.out, "marker\n" + std::filesystem::canonical(root_.path("/srv/app")).string() + "\n");
}

TEST_F(RunInRoot, ProgramIsSearchedInTheGivenPath) {
  root_.write("/opt/bin/hello", "#!/bin/sh\necho hello \"$1\"\n", 0755);
  Result r = run({"hello", "you"}, {.env = {{"PATH", root_.path("/opt/bin")}}});
  EXPECT_EQ(r.out, "hello you\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(RunInRoot, CommandsThatCannotStart) {
  root_.write("/opt/bin/plain", "#!/bin/sh\n", 0644);
  std::string plain = root_.path("/opt/bin/plain");
  struct Case {
    std::vector<std::string> argv;
    Options options;
    std::string error;
  } cases[] = {
      {{"tarvo-no-such-program"},
       {},
       "[Errno 2] No such file or directory: 'tarvo-no-such-program'"},
      {{"./it's-missing"}, {}, "[Errno 2] No such file or directory: \"./it's-missing\""},
      {{plain}, {}, "[Errno 13] Permission denied: '" + plain + "'"},
      {{"plain"},
       {.env = {{"PATH", root_.path("/opt/bin")}}},
       "[Errno 13] Permission denied: 'plain'"},
      {{"true"}, {.cwd = "/missing"}, "[Errno 2] No such file or directory: '/missing'"},
  };
  for (const auto& c : cases) {
    Result r = run(c.argv, c.options);
    EXPECT_FALSE(r.started) << c.error;
    EXPECT_EQ(r.exit_code, kNotStarted) << c.error;
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_FALSE(run({}).started);
}

TEST(Run, TimeOutKillsAndKeepsPartialOutput) {
  auto start = Clock::now();
  Result r = run({"sh", "-c", "echo a; echo b >&2; sleep 5"}, {.timeout = 0.3});
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -9);
  EXPECT_EQ(r.out, "a\n");
  EXPECT_EQ(r.err, "b\n");
  EXPECT_EQ(r.error, "command timed out after 0.3s");
  EXPECT_FALSE(r.ok());

  EXPECT_EQ(run({"sleep", "5"}, {.timeout = 0.1}).error, "command timed out after 0.1s");
  EXPECT_EQ(run({"sleep", "5"}, {.timeout = 0}).error, "command timed out after 0s");
}

TEST(Run, AReaderThatHasSeenEnoughStopsTheCommand) {
  // By what it read: the group ends at once, the child holding the pipe too.
  auto start = Clock::now();
  std::string seen;
  Result r = run({"sh", "-c", "echo a; echo stop; sleep 5 & sleep 5"},
                 {.keep_going = [&seen](std::string_view piece) {
                   seen.append(piece);
                   return seen.find("stop\n") == std::string::npos;
                 }});
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, -9);
  EXPECT_EQ(r.out, "a\nstop\n");
  EXPECT_EQ(r.error, "command stopped by its reader");
  EXPECT_FALSE(r.ok());
  // By something else while the command writes nothing: it is asked again meanwhile.
  start = Clock::now();
  int asked = 0;
  r = run({"sleep", "5"}, {.keep_going = [&asked](std::string_view) { return ++asked < 3; }});
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(r.stopped);
  // A reader that lets the command end changes nothing.
  r = run({"sh", "-c", "echo done"}, {.keep_going = [](std::string_view) { return true; }});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "done\n");
}

TEST(Run, TheThreadDeadlineCutsTheTimeLimitShort) {
  {
    deadline::Scope scope(std::chrono::milliseconds(200));
    auto start = Clock::now();
    Result r = run({"sleep", "5"});  // its own limit is the default 60 s
    EXPECT_LT(seconds_since(start), 0.8);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -9);
    EXPECT_EQ(r.error.rfind("command timed out after 0.", 0), 0u) << r.error;
  }
  {
    deadline::Scope scope(std::chrono::seconds(10));
    // A shorter limit of its own still ends it first, worded with that limit.
    EXPECT_EQ(run({"sleep", "5"}, {.timeout = 0.05}).error, "command timed out after 0.05s");
    // Within the deadline a command runs as ever.
    Result quick = run_script("echo \"$1\"", {}, {"hi"});
    EXPECT_TRUE(quick.ok());
    EXPECT_EQ(quick.out, "hi\n");
  }
  {
    deadline::Scope over(std::chrono::milliseconds(0));
    Result r = run_script("echo started > /dev/stderr");
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.error, "command timed out after 0s");
  }
  // Without a scope nothing changed: the command has its own limit only.
  Result r = run({"sleep", "0.3"}, {.timeout = 5});
  EXPECT_TRUE(r.ok()) << r.error;
}

TEST(Run, ADeadlineBroughtForwardEndsARunningChild) {
  // With its output open (the wait in poll) and closed early (the wait for its exit).
  for (const char* script : {"sleep 5", "exec >&- 2>&-; sleep 5"}) {
    SCOPED_TRACE(script);
    deadline::Scope scope(std::chrono::seconds(30));
    std::shared_ptr<deadline::State> state = scope.state();
    std::thread stopper([state] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      state->stop();
    });
    auto start = Clock::now();
    Result r = run_script(script);
    stopper.join();
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -9);
  }
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(Run, TimeOutKillsGrandchildHoldingThePipes) {
  auto start = Clock::now();
  // The shell ends at once; the background sleep keeps stdout and stderr open.
  Result r = run({"sh", "-c", "sleep 30 & echo $!"}, {.timeout = 0.4});
  EXPECT_LT(seconds_since(start), 1.2);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);  // the shell itself had ended normally
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0);
  bool dead = false;
  for (int i = 0; i < 100 && !(dead = gone(grandchild)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(dead);
}

TEST(Run, LargeInputAndOutputBothWays) {
  std::string input(8 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4093) input[i] = static_cast<char>('a' + i % 26);
  Result r = run({"sh", "-c", "head -c 6000000 /dev/zero | tr '\\0' e >&2 & cat; wait"},
                 {.input = input, .timeout = 30});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == input) << r.out.size();
  EXPECT_EQ(r.err, std::string(6000000, 'e'));

  // A child that reads none of a large input still ends normally.
  Result ignored = run({"true"}, {.input = input});
  EXPECT_EQ(ignored.exit_code, 0);
  EXPECT_TRUE(ignored.ok());
}

TEST(Run, ChildGetsNoOtherDescriptorsAndOwnGroup) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 77), 77);
  Result r =
      run({"sh", "-c", "[ -e /proc/self/fd/77 ] && echo leaked; cut -d' ' -f5 /proc/$$/stat"});
  ::close(77);
  ::close(fd);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(std::atoi(r.out.c_str()), ::getpgrp());
  EXPECT_EQ(r.out.find("leaked"), std::string::npos);
}

TEST(ShellQuote, MatchesPythonShlexQuote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"plain_Word-1.2", "plain_Word-1.2"},
      {"@%+=:,./-", "@%+=:,./-"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(reboot)", "'$(reboot)'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"tab\there", "'tab\there'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.in), c.out);
    // The shell reads every quoted word back as the original.
    EXPECT_EQ(run_script("printf %s " + shell_quote(c.in)).out, c.in);
  }
}

TEST(RunScript, ArgumentsArePositional) {
  Result r = run_script("printf '%s|' \"$@\"; printf %s \"$0\" >&2", {}, {"a b", "$HOME", ""});
  EXPECT_EQ(r.out, "a b|$HOME||");
  EXPECT_EQ(r.err, "bash");
}

TEST_F(RunInRoot, DetachedChildRunsInItsOwnSession) {
  Detached d = start_detached({"sh", "-c", "echo started; sleep 0.5"}, {}, "/var/log/child.log");
  EXPECT_EQ(d.error, "[Errno 2] No such file or directory: '/var/log/child.log'");
  EXPECT_EQ(d.pid, -1);

  root_.write("/var/log/child.log", "before\n");
  d = start_detached({"sh", "-c", "echo started; sleep 0.5"}, {}, "/var/log/child.log");
  ASSERT_GT(d.pid, 0) << d.error;
  EXPECT_EQ(::getsid(d.pid), d.pid);
  for (int i = 0; i < 200 && root_.read("/var/log/child.log") != "before\nstarted\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(root_.read("/var/log/child.log"), "before\nstarted\n");
  EXPECT_EQ(root_.mode("/var/log/child.log"), 0644);

  EXPECT_EQ(start_detached({"tarvo-no-such-program"}).error,
            "[Errno 2] No such file or directory: 'tarvo-no-such-program'");
}

}  // namespace
}  // namespace tarvo::proc
