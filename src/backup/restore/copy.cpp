#include "backup/restore/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int err, const std::string& what, const std::string& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

}  // namespace

std::string canonical_extract_dir(const std::string& extract_dir) {
  return fs::canonical(extract_dir).string();
}

std::optional<std::string> backup_regular_file(const std::string& extract_root,
                                               const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;  // missing, or a dangling link
  const std::string& text = resolved.native();
  if (text.size() <= extract_root.size() ||
      text.compare(0, extract_root.size(), extract_root) != 0 || text[extract_root.size()] != '/') {
    log::warning("Restore: {} was not restored: it is a link to {}, outside the backup",
                 log::shown(path), text);
    return std::nullopt;
  }
  if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
  return text;
}

void copy_restored_file(const std::string& source, const std::string& live_path) {
  files::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (in.get() < 0) fail(errno, "cannot open", source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) fail(errno, "cannot read", source);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "not a regular file:", source);

  files::ensure_dir(paths::parent(live_path));
  std::string real = paths::real(live_path);
  files::Fd out(::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
  if (out.get() < 0) fail(errno, "cannot write", live_path);
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read", source);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail(errno, "cannot write", live_path);
      done += w;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) fail(errno, "cannot set the mode of", live_path);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) fail(errno, "cannot set the times of", live_path);
  if (out.close() != 0) fail(errno, "cannot write", live_path);
}

}  // namespace tarvo::backup
