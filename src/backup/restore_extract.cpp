#include "backup/restore_extract.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/proc.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const std::string& reason) {
  throw std::runtime_error("Tar Extraction Failed: " + reason);
}

// A member name (or hard-link target) that tar would place outside the folder.
bool leaves_folder(const std::string& name) {
  if (name.empty() || name.front() == '/') return true;
  std::stringstream parts(name);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part == "..") return true;
  }
  return false;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

proc::Result tar(std::vector<std::string> argv) {
  proc::Options options;
  options.timeout = RESTORE_EXTRACT_TIMEOUT;
  proc::Result result = proc::run(argv, options);
  if (!result.ok()) {
    refuse(result.err.empty() ? result.error.empty()
                                    ? "exit status " + std::to_string(result.exit_code)
                                    : result.error
                              : result.err);
  }
  return result;
}

// The member names and the hard links' targets as the archive holds them (-P: unstripped).
void check_listing(const std::string& archive) {
  for (const std::string& name : lines_of(tar({"tar", "-P", "-tzf", archive}).out)) {
    if (leaves_folder(name)) refuse("unsafe member name: " + name);
  }
  static const std::string kLinkTo = " link to ";
  for (const std::string& line : lines_of(tar({"tar", "-P", "-tvzf", archive}).out)) {
    if (line.front() != 'h') continue;
    size_t at = line.rfind(kLinkTo);
    if (at == std::string::npos) refuse("unreadable hard link entry: " + line);
    std::string target = line.substr(at + kLinkTo.size());
    if (leaves_folder(target)) refuse("hard link leaves the extraction folder: " + target);
  }
}

// Symbolic links must resolve inside the folder, judged on their text; every other entry loses
// its set-id and sticky bits.
void check_tree(const fs::path& root) {
  const fs::path base = root.lexically_normal();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& entry = it->path();
    if (it->is_symlink()) {
      fs::path target = fs::read_symlink(entry);
      fs::path resolved = (entry.parent_path() / target).lexically_normal();
      fs::path rel = resolved.lexically_relative(base);
      if (target.is_absolute() || rel.empty() || *rel.begin() == "..") {
        refuse("symbolic link leaves the extraction folder: " +
               entry.lexically_relative(base).string() + " -> " + target.string());
      }
      continue;
    }
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0 && (st.st_mode & 07000) != 0) {
      ::chmod(entry.c_str(), st.st_mode & 0777);
    }
  }
}

}  // namespace

void extract_backup_archive(const std::string& archive, const std::string& extract_dir) {
  fs::create_directories(extract_dir);
  check_listing(archive);
  tar({"tar", "--no-same-owner", "-pxzf", archive, "-C", extract_dir});
  std::error_code ec;
  check_tree(fs::canonical(extract_dir, ec).empty() ? fs::path(extract_dir)
                                                    : fs::canonical(extract_dir));
}

}  // namespace tarvo::backup
