#include "maintenance/saved_firewall_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/settings.hpp"

namespace tarvo::maintenance {
namespace {

constexpr std::array<std::string_view, 5> IPTABLES_DEDUPE_CHAINS = {"INPUT", "OUTPUT", "FORWARD",
                                                                    "PREROUTING", "POSTROUTING"};
constexpr std::array<std::string_view, 9> IPTABLES_DEDUPE_TARGETS = {
    "ACCEPT", "DROP", "REJECT", "RETURN", "DNAT", "SNAT", "MASQUERADE", "REDIRECT", "TCPMSS"};
constexpr std::array<std::string_view, 8> IPTABLES_DEDUPE_STATEFUL_MODULES = {
    "limit", "hashlimit", "recent", "quota", "connlimit", "statistic", "nth", "random"};

// The stripped error text of a rejected dry run is cut to this many characters.
constexpr size_t SHOWN_ERROR_CHARS = 200;

template <size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// The pieces of a text split at every "\n" (a final "\n" gives an empty last piece).
std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

[[noreturn]] void fail(int err, const std::string& what, const std::string& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

// What tells the version of the file that was checked from any later one.
struct Identity {
  ino_t inode = 0;
  off_t size = 0;
  long long modified_ns = 0;
  bool operator==(const Identity&) const = default;
};

long long modified_ns(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

Identity identity_of(const std::string& real) {
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) fail(errno, "cannot look at", real);
  return {st.st_ino, st.st_size, modified_ns(st)};
}

void write_synced(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) fail(errno, "cannot create", path);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      fail(err, "cannot write", path);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail(err, "cannot sync", path);
  }
  if (::close(fd) != 0) fail(errno, "cannot write", path);
}

// A copy with the source's permission bits and access and modification times.
void copy_with_times(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) fail(errno, "cannot look at", from);
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) fail(errno, "cannot set the mode of", to);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) fail(errno, "cannot set the times of", to);
}

}  // namespace

bool iptables_rule_is_collapsible(std::string_view line) {
  if (!line.starts_with("-A ")) return false;
  if (line.find_first_of("\"'") != std::string_view::npos) return false;
  std::vector<std::string_view> tokens = pytext::split_ascii_whitespace(line);
  if (tokens.size() < 4 || !member(IPTABLES_DEDUPE_CHAINS, tokens[1])) return false;
  std::string_view target;
  bool stateful = false;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == "-j") target = tokens[i + 1];
    if (tokens[i] == "-m" && member(IPTABLES_DEDUPE_STATEFUL_MODULES, tokens[i + 1]))
      stateful = true;
  }
  return !target.empty() && member(IPTABLES_DEDUPE_TARGETS, target) && !stateful;
}

std::pair<std::string, int> collapse_duplicate_iptables_rules(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_table = false;
  std::unordered_set<std::string_view> seen;
  int removed = 0;
  bool first = true;
  for (std::string_view piece : pieces_of(text)) {
    if (piece.starts_with('*')) {
      in_table = true;
      seen.clear();
    } else if (piece == "COMMIT") {
      in_table = false;
    } else if (in_table && iptables_rule_is_collapsible(piece) && !seen.insert(piece).second) {
      ++removed;
      continue;
    }
    if (!first) out += '\n';
    out += piece;
    first = false;
  }
  return {out, removed};
}

bool only_exact_duplicates_were_removed(std::string_view original, std::string_view candidate) {
  std::vector<std::string_view> read = pieces_of(original);
  std::vector<std::string_view> kept = pieces_of(candidate);
  if (std::unordered_set<std::string_view>(read.begin(), read.end()) !=
      std::unordered_set<std::string_view>(kept.begin(), kept.end()))
    return false;
  size_t cursor = 0;
  for (std::string_view line : kept) {
    while (cursor < read.size() && read[cursor] != line) ++cursor;
    if (cursor == read.size()) return false;
    ++cursor;
  }
  return true;
}

void normalize_saved_iptables_rules(const std::function<void()>& before_rename) {
  try {
    pyjson::Json settings = core::load_settings();
    if (auto it = settings.find(DEDUPE_SAVED_IPTABLES_RULES_KEY);
        it != settings.end() && !pytext::truthy(*it))
      return;

    const std::string path = IPTABLES_SAVED_RULES_PATH;
    const std::string real = paths::real(path);
    struct stat before {};
    if (::lstat(real.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return;
    const Identity checked{before.st_ino, before.st_size, modified_ns(before)};
    if (timeutil::now() - static_cast<double>(checked.modified_ns) / 1e9 <
        IPTABLES_RULES_QUIET_SECONDS)
      return;

    std::optional<std::string> text = files::read(path);
    if (!text) fail(ENOENT, "cannot open", path);
    if (!pytext::is_utf8(*text)) throw std::runtime_error(path + " is not UTF-8 text");

    auto [candidate, removed] = collapse_duplicate_iptables_rules(*text);
    if (removed == 0) return;
    if (!only_exact_duplicates_were_removed(*text, candidate)) {
      log::warning("Firewall persistence dedupe skipped: safety check failed");
      return;
    }

    proc::Result test = proc::run({"iptables-restore", "--test"},
                                  {.input = candidate, .timeout = IPTABLES_RESTORE_TEST_TIMEOUT});
    if (!test.started || test.timed_out) throw std::runtime_error(test.error);
    if (test.exit_code != 0) {
      log::warning(
          "Firewall persistence dedupe skipped: candidate rejected by iptables-restore: {}",
          pytext::head(pytext::strip(test.err), SHOWN_ERROR_CHARS));
      return;
    }
    if (identity_of(real) != checked) return;

    const std::string temp = real + ".tmp" + std::to_string(::getpid());
    write_synced(temp, candidate);
    if (::chmod(temp.c_str(), before.st_mode & 0777) != 0)
      fail(errno, "cannot set the mode of", temp);
    if (::chown(temp.c_str(), before.st_uid, before.st_gid) != 0)
      fail(errno, "cannot set the owner of", temp);
    copy_with_times(real, real + ".pre-dedupe");
    if (before_rename) before_rename();
    // Once more just before the rename, so that a save landing during the writes above is not
    // overwritten.
    if (identity_of(real) != checked) {
      ::unlink(temp.c_str());
      return;
    }
    if (::rename(temp.c_str(), real.c_str()) != 0) fail(errno, "cannot rename over", path);
    log::info("🧹 Firewall persistence: collapsed {} exact-duplicate rules in {}", removed,
              log::shown(path));
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         std::string("normalize_saved_iptables_rules failed: ") + e.what(), e);
  }
}

}  // namespace tarvo::maintenance
