#pragma once
// python3 as an independent reference in tests: one run of a script over a list of input lines.
// Inputs and outputs travel hex encoded ("x" + hex, so that empty text survives a split), which
// keeps any byte out of the way of quoting.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tarvo::testing {

inline std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

inline std::string unhex(std::string_view text) {
  if (!text.empty() && text[0] == 'x') text.remove_prefix(1);
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// Helpers every oracle script may use: H(text) and U(field) mirror hex() and unhex().
inline constexpr std::string_view kPythonPrelude =
    "import sys\n"
    "def H(s):\n"
    "    return 'x' + (s if isinstance(s, bytes) else s.encode('utf-8')).hex()\n"
    "def U(f):\n"
    "    return bytes.fromhex(f[1:])\n";

// Runs `python3 -c <prelude + script> <file>` where the file holds `lines`, one a line, and
// returns what the script printed, line by line. nullopt when python3 is not installed; a
// script that fails gives an empty list (its error is on standard error).
inline std::optional<std::vector<std::string>> run_python(const std::string& script,
                                                          const std::vector<std::string>& lines) {
  char input_path[] = "/tmp/tarvo-oracle-XXXXXX";
  int fd = mkstemp(input_path);
  if (fd < 0) return std::vector<std::string>{};
  close(fd);
  {
    std::ofstream input(input_path, std::ios::binary);
    for (const auto& line : lines) input << line << '\n';
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::vector<std::string>{};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::string code = std::string(kPythonPrelude) + script;
  std::string python = "python3";
  std::string dash_c = "-c";
  char* argv[] = {python.data(), dash_c.data(), code.data(), input_path, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    std::remove(input_path);
    return std::nullopt;
  }
  std::string output;
  char buf[65536];
  for (;;) {
    ssize_t got = read(pipe_fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buf, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::remove(input_path);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::vector<std::string>{};
  std::vector<std::string> result;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// The fields of one output line, split at spaces.
inline std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream stream(line);
  for (std::string field; stream >> field;) out.push_back(field);
  return out;
}

}  // namespace tarvo::testing
