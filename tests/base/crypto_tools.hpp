#pragma once
// Helpers for the crypto tests: fixed commands of real tools (python3, openssl, wg) and temp
// files for their input.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tarvo::testing {

// The stdout of a fixed command line when it exits 0.
inline std::optional<std::string> run_capture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

inline bool on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool python_has(const std::string& module) {
  return on_path("python3") &&
         std::system(("python3 -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
}

// A file with the given content, removed again when this goes out of scope.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    path_ = ::testing::TempDir() + "crypto_XXXXXX";
    const int fd = mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a Python script with one argument; its stdout when it exits 0.
inline std::optional<std::string> run_python(std::string_view script, const std::string& arg) {
  const TempFile file(script);
  return run_capture("python3 " + file.path() + " " + arg);
}

inline std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace tarvo::testing
