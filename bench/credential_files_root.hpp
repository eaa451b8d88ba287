#pragma once
// A throw-away TARVO_ROOT with the folders of the L2TP and Cisco credential files, for the
// benchmarks of those files; removed again when the holder goes.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/files.hpp"
#include "base/paths.hpp"

namespace tarvo::bench {

class CredentialFilesRoot {
 public:
  // `stem` names the folder: "<stem>-XXXXXX" in the system's temporary folder.
  explicit CredentialFilesRoot(const std::string& stem) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    paths::set_root(dir_);
    files::ensure_dir("/etc/ppp");
    files::ensure_dir("/etc/ocserv");
  }
  ~CredentialFilesRoot() {
    paths::set_root("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CredentialFilesRoot(const CredentialFilesRoot&) = delete;
  CredentialFilesRoot& operator=(const CredentialFilesRoot&) = delete;

 private:
  std::string dir_;
};

}  // namespace tarvo::bench
