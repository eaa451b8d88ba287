#include "nodes/wg/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "nodes/wg/keys.hpp"

namespace tarvo::nodes {
namespace {

[[noreturn]] void refuse_wg_dir(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), std::string(WG1_DIR) + " " + what);
}

// What a folder of root's is, by what lstat or fstat found at WG1_DIR.
void check_wg_dir(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) refuse_wg_dir(ELOOP, "is a symbolic link, which is not followed");
  if (!S_ISDIR(st.st_mode)) refuse_wg_dir(ENOTDIR, "is not a folder");
  if (st.st_uid != 0) refuse_wg_dir(EPERM, "is a folder that root does not own");
}

}  // namespace

void ensure_wg_dir() {
  const std::string real = paths::real(WG1_DIR);
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) {
    if (errno != ENOENT) refuse_wg_dir(errno, "cannot be looked at");
    files::ensure_dir(WG1_DIR, 0700);
    if (::lstat(real.c_str(), &st) != 0) refuse_wg_dir(errno, "cannot be looked at");
  }
  check_wg_dir(st);
  int fd;
  do {
    fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) refuse_wg_dir(ELOOP, "is a symbolic link, which is not followed");
    refuse_wg_dir(errno, "cannot be opened");
  }
  files::Fd dir(fd);
  if (::fstat(fd, &st) != 0) refuse_wg_dir(errno, "cannot be looked at");
  check_wg_dir(st);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    refuse_wg_dir(errno, "cannot be given mode 0700");
  }
}

void replace_wg_file(const std::string& path, std::string_view content,
                     std::optional<unsigned> mode) {
  if (paths::parent(path) == WG1_DIR) ensure_wg_dir();
  files::replace(path, content, mode);
}

}  // namespace tarvo::nodes
