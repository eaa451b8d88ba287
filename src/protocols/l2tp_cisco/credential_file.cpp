#include "protocols/l2tp_cisco/credential_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "core/safe_names.hpp"
#include "protocols/l2tp_cisco/file_op_collector.hpp"

namespace tarvo::l2tp_cisco {
namespace {

// The code point at text[i] and its length in bytes; an ill-formed byte reads as U+FFFD.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > text.size()) return {0xFFFD, 1};
  char32_t cp = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, length};
}

[[noreturn]] void fail(int err, const std::string& what, std::string_view path) {
  throw std::system_error(err, std::generic_category(), what + " " + std::string(path));
}

// Creates the file with its initial content unless something stands at the path already. The
// content goes to a temporary file first, which is then linked into place, so no writer can
// ever see the new file empty.
void create_if_missing(std::string_view path, std::string_view initial) {
  std::string real = paths::real(path);
  struct stat st {};
  if (::lstat(real.c_str(), &st) == 0) return;
  if (errno != ENOENT) fail(errno, "cannot look at", path);

  std::string temp = files::temp_path_for(real);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) fail(errno, "cannot create", path);
  auto abandon = [&](int err, const std::string& what) {
    ::close(fd);
    ::unlink(temp.c_str());
    fail(err, what, path);
  };
  if (::fchmod(fd, 0600) != 0) abandon(errno, "cannot set the mode of");
  std::string_view rest = initial;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) abandon(n < 0 ? errno : EIO, "cannot write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) abandon(errno, "cannot sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail(err, "cannot write", path);
  }
  int rc = ::link(temp.c_str(), real.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (rc != 0 && err != EEXIST) fail(err, "cannot create", path);  // EEXIST: made meanwhile
}

// One rewrite of the file with the edits in order, each given the lines the one before returned.
void rewrite_with(std::string_view path, std::string_view initial,
                  const std::vector<const LineEdit*>& edits) {
  files::ensure_dir(paths::parent(path), 0755);
  auto rewrite_lines = [&](std::string_view text) {
    std::vector<std::string> lines = read_lines(text);
    for (const LineEdit* edit : edits) lines = (*edit)(std::move(lines));
    std::string out;
    out.reserve(text.size() + 256);
    for (const std::string& line : lines) out += line;
    return out;
  };
  // The file can vanish between its creation and the rewrite; it is made again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    create_if_missing(path, initial);
    if (files::rewrite(path, rewrite_lines, {.no_follow = false, .write_unchanged = true})) return;
  }
  fail(ENOENT, "cannot open", path);
}

// An edit waiting for its rewrite; the caller that writes it sets `error` and `done`.
struct QueuedEdit {
  const LineEdit* edit;
  std::exception_ptr error;
  bool done = false;
};

// The edits of this process waiting for one file. Callers that come while a rewrite of the file
// runs wait together, and the first of them to find it ended writes all of their edits with one
// rewrite and one fsync: many users changed at once (the disables of a traffic tick, say) cost a
// rewrite for each group rather than for each user, and every caller still returns only once
// its change is in the file.
struct EditQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QueuedEdit*> waiting;
  bool writing = false;
};

EditQueue& edit_queue_of(std::string_view path, std::string_view initial) {
  static std::mutex mutex;
  static std::map<std::string, EditQueue, std::less<>> queues;
  std::string key = std::string(path) + '\0' + std::string(initial);
  std::lock_guard lock(mutex);
  return queues.try_emplace(std::move(key)).first->second;
}

// Writes the group with one rewrite; when that fails, each edit is written by itself, so that
// every caller gets the outcome its own change would have had.
void write_group(std::string_view path, std::string_view initial,
                 const std::vector<QueuedEdit*>& group) {
  std::vector<const LineEdit*> edits;
  edits.reserve(group.size());
  for (const QueuedEdit* queued : group) edits.push_back(queued->edit);
  try {
    rewrite_with(path, initial, edits);
    return;
  } catch (...) {
    if (group.size() == 1) {
      group.front()->error = std::current_exception();
      return;
    }
  }
  for (QueuedEdit* queued : group) {
    try {
      rewrite_with(path, initial, {queued->edit});
    } catch (...) {
      queued->error = std::current_exception();
    }
  }
}

}  // namespace

std::vector<std::string> read_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : pytext::split_lines_keepends(text)) {
    bool ended = line.ends_with('\n') || line.ends_with('\r');
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (ended) lines.back() += '\n';
  }
  return lines;
}

void append_entry(std::vector<std::string>& lines, std::string entry) {
  if (!lines.empty() && !lines.back().ends_with('\n')) lines.back() += '\n';
  lines.push_back(std::move(entry));
}

bool is_blank(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    auto [cp, length] = code_point_at(line, i);
    if (!pytext::is_space(cp)) return false;
    i += length;
  }
  return true;
}

std::string_view first_field(std::string_view line) {
  size_t start = 0;
  while (start < line.size()) {
    auto [cp, length] = code_point_at(line, start);
    if (!pytext::is_space(cp)) break;
    start += length;
  }
  size_t end = start;
  while (end < line.size()) {
    auto [cp, length] = code_point_at(line, end);
    if (pytext::is_space(cp)) break;
    end += length;
  }
  return line.substr(start, end - start);
}

bool starts_with_field(std::string_view line, std::string_view field) {
  size_t start = 0;
  while (start < line.size()) {
    auto [cp, length] = code_point_at(line, start);
    if (!pytext::is_space(cp)) break;
    start += length;
  }
  std::string_view rest = line.substr(start);
  if (field.empty() || !rest.starts_with(field)) return false;
  return rest.size() == field.size() || pytext::is_space(code_point_at(rest, field.size()).first);
}

void rewrite_credential_file(std::string_view path, std::string_view initial,
                             const LineEdit& edit) {
  EditQueue& queue = edit_queue_of(path, initial);
  QueuedEdit mine{&edit, nullptr, false};
  std::unique_lock lock(queue.mutex);
  queue.waiting.push_back(&mine);
  while (!mine.done) {
    if (queue.writing) {
      queue.changed.wait(lock);
      continue;
    }
    // This caller writes every edit waiting now, its own among them.
    queue.writing = true;
    std::vector<QueuedEdit*> group;
    group.swap(queue.waiting);
    lock.unlock();
    write_group(path, initial, group);
    lock.lock();
    for (QueuedEdit* queued : group) queued->done = true;
    queue.writing = false;
    queue.changed.notify_all();
  }
  if (mine.error) std::rethrow_exception(mine.error);
}

std::optional<std::string> change_refusal(const std::string& username,
                                          const std::optional<std::string>& password,
                                          const std::string& action, bool password_required,
                                          bool colon_ends_name) {
  if (!is_deferred_action(action)) return "unknown action " + pytext::repr_str(action);
  if (action == "delete") {
    const bool holdable =
        !username.empty() &&
        username.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos &&
        !(colon_ends_name && username.find(':') != std::string::npos);
    if (holdable) return std::nullopt;
    return std::string("user name not allowed: no line of the file can hold it");
  }
  if (!core::is_safe_username(username)) return std::string("user name not allowed");
  if (password_required && (!password || password->empty()))
    return std::string("password not allowed: empty");
  if (password) {
    if (std::optional<std::string> refused =
            line_text::line_refusal(line_text::row_name("user", username), "password", *password,
                                    line_text::CREDENTIAL_FILE)) {
      return refused;
    }
  }
  if (!core::is_safe_credential(password))
    return std::string(
        "password not allowed: it holds a quote, a colon or a control character, or is longer "
        "than 128 characters");
  return std::nullopt;
}

bool bulk_changes_refused(const FileOpMap& ops, bool password_required, std::string_view file,
                          bool colon_ends_name) {
  size_t refused = 0;
  for (const auto& [username, op] : ops)
    if (change_refusal(username, op.password, op.action, password_required, colon_ends_name))
      ++refused;
  if (refused == 0) return false;
  log::error(
      "Error in bulk {} file update: {} of {} changes refused (user name, password or action not "
      "allowed)",
      log::shown(file), refused, ops.size());
  return true;
}

}  // namespace tarvo::l2tp_cisco
