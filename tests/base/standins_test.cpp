#include "support/standins.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/proc.hpp"

namespace tarvo::testing {
namespace {

using proc::run;

TEST(Standins, RecordsArgvInputAndEnvironmentAdditions) {
  std::string odd_arg;
  for (int c = 1; c < 256; ++c) odd_arg += static_cast<char>(c);
  std::string odd_input("line\n\0\xff\xfe end", 13);
  Standins standins(Standins::host_tools());

  EXPECT_TRUE(run({"systemctl", "restart", "wg-quick@wg0"}).ok());
  EXPECT_TRUE(run({"iptables", odd_arg, ""}, {.input = odd_input}).ok());
  EXPECT_TRUE(
      run({"sshpass", "-e", "ssh", "root@127.0.0.2", "uptime"}, {.env = {{"SSHPASS", "s3cret"}}})
          .ok());

  auto calls = standins.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].line(), "systemctl restart wg-quick@wg0");
  EXPECT_EQ(calls[0].input, "");
  EXPECT_TRUE(calls[0].env.empty());
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"iptables", odd_arg, ""}));
  EXPECT_EQ(calls[1].input, odd_input);
  EXPECT_EQ(calls[2].name(), "sshpass");
  EXPECT_EQ(calls[2].env, (std::map<std::string, std::string>{{"SSHPASS", "s3cret"}}));
  EXPECT_EQ(standins.calls("iptables").size(), 1u);
  EXPECT_EQ(standins.lines().back(), "sshpass -e ssh root@127.0.0.2 uptime");

  standins.clear_calls();
  EXPECT_TRUE(standins.calls().empty());
}

TEST(Standins, PlaysDefaultQueuedAndPrefixReplies) {
  Standins standins;
  standins.reply("systemctl", {.status = 3, .out = "inactive\n"});
  standins.reply_to("systemctl", {"is-active", "ocserv"}, {.out = "active\n"});
  standins.queue("systemctl", {.status = 1, .err = "first\n"});
  standins.queue("systemctl", {.status = -15});
  standins.queue("ip", {.out = std::string("\0bin\xff", 5)});

  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"systemctl", "is-active", "ocserv"}, 1, "", "first\n"},  // queued before all
      {{"systemctl", "is-active", "ocserv"}, -15, "", ""},
      {{"systemctl", "is-active", "ocserv"}, 0, "active\n", ""},  // prefix
      {{"systemctl", "is-active", "ocserv", "--quiet"}, 0, "active\n", ""},
      {{"systemctl", "is-active", "xl2tpd"}, 3, "inactive\n", ""},  // default
      {{"systemctl", "is-active"}, 3, "inactive\n", ""},
      {{"ip", "link"}, 0, std::string("\0bin\xff", 5), ""},
      {{"ip", "link"}, 0, "", ""},  // nothing given: status 0, no output
  };
  for (const auto& c : cases) {
    auto r = run(c.argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << proc::shell_quote(c.argv.back());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(standins.calls().size(), std::size(cases));
}

TEST(Standins, DelayMeetsTheTimeLimit) {
  Standins standins;
  standins.reply("wg-quick", {.out = "partial\n", .delay = 5});
  auto start = std::chrono::steady_clock::now();
  auto r = run({"wg-quick", "up", "wg0"}, {.timeout = 0.3});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -9);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(standins.lines(), (std::vector<std::string>{"wg-quick up wg0"}));

  standins.reply("wg-quick", {.status = 2, .delay = 0.2});
  auto slow = run({"wg-quick", "down", "wg0"}, {.timeout = 5});
  EXPECT_FALSE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, 2);
}

TEST(Standins, ConcurrentCallsTakeEachQueuedReplyOnce) {
  Standins standins;
  for (int i = 0; i < 8; ++i) standins.queue("ufw", {.out = std::to_string(i)});
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&outs, i] { outs[i] = run({"ufw", "allow", std::to_string(i)}).out; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(outs.begin(), outs.end()),
            (std::set<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(standins.calls("ufw").size(), 8u);
}

TEST(Standins, FirstOnPathAndRestoredAfterwards) {
  std::string before = std::getenv("PATH");
  {
    Standins standins({"true"});
    EXPECT_EQ(std::string(std::getenv("PATH")), standins.bin_dir() + ":" + before);
    standins.reply("true", {.status = 7});
    EXPECT_EQ(run({"true"}).exit_code, 7);   // the stand-in shadows the real one
    EXPECT_EQ(run({"false"}).exit_code, 1);  // others stay real
    EXPECT_THROW(standins.install("a/b"), std::invalid_argument);
  }
  EXPECT_EQ(std::string(std::getenv("PATH")), before);
  EXPECT_EQ(run({"true"}).exit_code, 0);
}

}  // namespace
}  // namespace tarvo::testing
