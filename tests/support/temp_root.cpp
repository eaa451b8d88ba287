#include "support/temp_root.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/paths.hpp"

namespace tarvo::testing {
namespace fs = std::filesystem;

TempRoot::TempRoot() {
  std::string tmpl = (fs::temp_directory_path() / "tarvo-root-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The folders every host has.
  fs::create_directory(dir_ + "/root");
  fs::permissions(dir_ + "/root", fs::perms::owner_all);
  fs::create_directory(dir_ + "/etc");
  fs::create_directory(dir_ + "/tmp");
  paths::set_root(dir_);
}

TempRoot::~TempRoot() {
  paths::set_root("");
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string TempRoot::path(std::string_view system_path) const {
  return dir_ + (system_path.starts_with('/') ? "" : "/") + std::string(system_path);
}

void TempRoot::write(std::string_view system_path, std::string_view content, int mode) const {
  std::string p = path(system_path);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (mode >= 0) ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string TempRoot::read(std::string_view system_path) const {
  std::ifstream in(path(system_path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempRoot::exists(std::string_view system_path) const {
  std::error_code ec;
  return fs::exists(path(system_path), ec);
}

int TempRoot::mode(std::string_view system_path) const {
  struct stat st {};
  if (::stat(path(system_path).c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace tarvo::testing
