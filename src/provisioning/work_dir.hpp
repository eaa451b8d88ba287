#pragma once
// A private folder (0700, in the system's /tmp) for the files one provisioning step keeps on the
// main server between making them and copying them to the node; removed with all it holds when
// the object goes, however the step ends.
#include <filesystem>
#include <string>
#include <system_error>

#include "base/files.hpp"

namespace tarvo::provision {

class WorkDir {
 public:
  WorkDir() : path_(files::make_private_temp_dir("tarvo-provision-")) {}
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarvo::provision
