// The single-outbound check against a stand-in sing-box executable (sing-box is not packaged
// for Debian): what it is given, how its answers read, and the temporary file that never
// outlives the call.
#include "router/outbound_check.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router/check_words.hpp"

#include "base/deadline.hpp"
#include "base/proc.hpp"
#include "support/temp_root.hpp"

namespace tarvo::router {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOutbound =
    R"({"type": "vless", "tag": "de 1/\u00e9", "server": "127.0.0.1", "server_port": 443})";

struct Answer {
  int exit = 0;
  std::string out{};
  std::string err{};
  int sleep = 0;
};

class RoutingOutboundCheckTest : public tarvo::testing::TempRootTest {
 protected:
  // /usr/local/bin/tarvo-singbox: keeps its arguments, the mode and content of the file it was
  // given, then answers as told.
  void standin(const Answer& a) {
    std::string seen = root_.path("/seen");
    root_.write("/usr/local/bin/tarvo-singbox",
                "#!/bin/sh\n"
                "printf '%s\\n' \"$*\" > '" +
                    seen +
                    ".args'\n"
                    "stat -c %a \"$3\" > '" +
                    seen +
                    ".mode'\n"
                    "cat \"$3\" > '" +
                    seen + ".config'\n" +
                    (a.sleep ? "sleep " + std::to_string(a.sleep) + "\n" : "") + "printf '%s' " +
                    proc::shell_quote(a.out) + "\n" + "printf '%s' " + proc::shell_quote(a.err) +
                    " >&2\n" + "exit " + std::to_string(a.exit) + "\n",
                0755);
  }
  // Files of this check left in /tmp.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.path("/tmp"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  static RoutingCheckResult check() {
    return routing_check_single_outbound(pyjson::loads(kOutbound));
  }
};

TEST_F(RoutingOutboundCheckTest, AnswersOfSingBox) {
  struct Case {
    Answer answer;
    RoutingCheckResult result;
  } cases[] = {
      {{0}, {true, "sing-box check failed"}},
      {{0, "", " all fine \n"}, {true, "all fine"}},
      {{1, "ignored", "  FATAL[0000] outbounds[0]: unknown field \n"},
       {false, "FATAL[0000] outbounds[0]: unknown field"}},
      {{1, "\n decode config: bad port \n"}, {false, "decode config: bad port"}},
      {{1}, {false, "sing-box check failed"}},
      {{3, "", "\xff oops"}, {false, "\xEF\xBF\xBD oops"}},
  };
  for (const Case& c : cases) {
    standin(c.answer);
    EXPECT_EQ(check(), c.result) << c.answer.exit << " " << c.answer.out << c.answer.err;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // The file it read: only that outbound, unchanged, and a direct one; owner-only, in /tmp.
  EXPECT_EQ(root_.read("/seen.config"),
            R"({"log": {"level": "info"}, "inbounds": [], "outbounds": [)" +
                std::string(kOutbound) +
                R"(, {"type": "direct", "tag": "direct"}], "route": {"final": "direct"}})");
  EXPECT_EQ(root_.read("/seen.mode"), "600\n");
  std::string args = root_.read("/seen.args");
  std::string prefix = "check -c " + root_.path("/tmp") + "/tarvo-outbound-check-";
  EXPECT_TRUE(args.starts_with(prefix)) << args;
  EXPECT_TRUE(args.ends_with(".json\n")) << args;
}

TEST_F(RoutingOutboundCheckTest, ChecksThatCannotRunFailAndLeaveNoFile) {
  // Past the time limit (here the thread's deadline, shorter than the 15 s of the check).
  standin({0, "", "", 20});
  auto start = std::chrono::steady_clock::now();
  RoutingCheckResult late;
  {
    deadline::Scope limit(500ms);
    late = check();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(late.first);
  EXPECT_NE(late.second.find("did not finish checking the configuration in time"),
            std::string::npos)
      << late.second;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  fs::remove(root_.path("/usr/local/bin/tarvo-singbox"));
  RoutingCheckResult missing = check();
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(missing.second, SINGBOX_NOT_INSTALLED);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // No temporary folder to write in.
  fs::remove_all(root_.path("/tmp"));
  root_.write("/tmp", "");
  RoutingCheckResult unwritable = check();
  EXPECT_FALSE(unwritable.first);
  EXPECT_FALSE(unwritable.second.empty());
}

}  // namespace
}  // namespace tarvo::router
