// The node file writer: the command line read back by an independent shell-word splitter, and
// run by the real shells (bash and dash), gives a file holding exactly the text and one line end.
#include "nodes/remote_write.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "support/shell_words.hpp"
#include "support/temp_root.hpp"

namespace tarvo::nodes {
namespace {

const std::vector<std::string> kTexts = {
    "",
    "-n",
    "-e \\n \\t \\\\ \\c",
    "line 1\nline 2\n\n",
    "it's \"quoted\" and 'single'",
    "$HOME $(id) `id` ${x:-y} %s %d %%",
    "\\\nendswith backslash\\",
    "port 1195\nproto udp\n# ünïcödé ☃\n",
};

TEST(RemoteWrite, QuotedTextSplitsBackToItself) {
  const std::string path = "/etc/openvpn/server/server-1195-udp.conf";
  const std::string temp = path + ".trvtmp";
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    auto words = testing::shell_words(remote_write_command(path, text));
    ASSERT_TRUE(words) << "python3 with shlex is needed";
    ASSERT_GE(words->size(), 10u);
    EXPECT_EQ(std::vector<std::string>(words->begin(), words->begin() + 10),
              (std::vector<std::string>{"printf", "%s\\n", text, ">", temp, "&&", "mv", "-fT", temp,
                                        path}));
  }
}

TEST(RemoteWrite, ShellsWriteTheTextAndOneLineEnd) {
  testing::TempRoot root;
  for (const char* shell : {"bash", "sh"}) {
    for (const std::string& text : kTexts) {
      SCOPED_TRACE(std::string(shell) + ": " + text);
      std::string path = root.dir() + "/dir with 'quote'/x.conf";
      std::filesystem::create_directories(root.dir() + "/dir with 'quote'");
      ASSERT_TRUE(proc::run({shell, "-c", remote_write_command(path, text)}).ok());
      EXPECT_EQ(root.read(path.substr(root.dir().size())), text + "\n");
      EXPECT_FALSE(std::filesystem::exists(path + REMOTE_TEMP_SUFFIX));
    }
  }
}

TEST(RemoteWrite, FailedWriteLeavesNoTemporaryFileAndFails) {
  testing::TempRoot root;
  // The target is a folder: the move fails, the temporary file goes again.
  std::string path = root.dir() + "/target";
  std::filesystem::create_directories(path + "/inside");
  proc::Result r = proc::run({"bash", "-c", remote_write_command(path, "text")});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(path + REMOTE_TEMP_SUFFIX));
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
}

// The hooked text lands only where the hook is an executable file; a failed write still fails.
TEST(RemoteWrite, TheHookedTextLandsOnlyWhereTheHookRuns) {
  testing::TempRoot root;
  const std::string path = root.dir() + "/x.conf";
  const std::string hook = root.dir() + "/hook's end";
  struct Case {
    const char* name;
    std::optional<std::filesystem::perms> hook;
    const char* expected;
  };
  const Case cases[] = {
      {"no hook", std::nullopt, "port 1194\n"},
      {"hook not executable", std::filesystem::perms::owner_read, "port 1194\n"},
      {"hook", std::filesystem::perms::owner_all, "port 1194\nhooked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(hook);
    if (c.hook) {
      root.write(hook.substr(root.dir().size()), "#!/bin/sh\n");
      std::filesystem::permissions(hook, *c.hook);
    }
    const std::string command = remote_write_command(path, "port 1194", "port 1194\nhooked", hook);
    ASSERT_TRUE(proc::run({"sh", "-c", command}).ok());
    EXPECT_EQ(root.read("/x.conf"), c.expected);
  }
  EXPECT_EQ(remote_write_command(path, "same", "same", hook), remote_write_command(path, "same"));
  std::filesystem::create_directories(path + ".d");
  EXPECT_FALSE(proc::run({"sh", "-c", remote_write_command(path + ".d", "a", "b", hook)}).ok());
}

}  // namespace
}  // namespace tarvo::nodes
