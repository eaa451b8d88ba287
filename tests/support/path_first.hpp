#pragma once
// A folder put first on PATH while the object lives; PATH is as it was (or unset) afterwards.
#include <cstdlib>
#include <string>

namespace tarvo::testing {

class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) {
    const char* path = std::getenv("PATH");
    had_path_ = path != nullptr;
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir + (old_path_.empty() ? "" : ":" + old_path_)).c_str(), 1);
  }
  ~PathFirst() {
    if (had_path_)
      ::setenv("PATH", old_path_.c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

 private:
  bool had_path_ = false;
  std::string old_path_;
};

}  // namespace tarvo::testing
