#pragma once
// The application log. Every message and exception text is passed through the SSH secret
// redaction before any sink sees it. Until setup_panel_log() runs, records go to standard error.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarvo::log {

enum class Level { debug, info, warning, error };

// "DEBUG", "INFO", "WARNING", "ERROR".
const char* level_name(Level level);

// Size rotation of a log file: before a line that would bring the file to max_bytes or more,
// "<path>.<backups-1>" moves to "<path>.<backups>" ... "<path>" to "<path>.1" and a new file is
// begun (an empty file is never rotated: one line longer than the limit goes in as it is).
struct Rotation {
  std::size_t max_bytes = 10485760;
  int backups = 5;
};

// One open log file, appended to under its own lock. There is one per absolute path in the
// process: everything that logs to a path shares its file, its lock and its rotation, so two
// writers never rename each other's files.
class RotatingFile {
 public:
  virtual ~RotatingFile() = default;
  // Appends `text` and a line end, rotating first when the limit says so.
  virtual void write_line(std::string_view text) = 0;
  // Empties the open file in place (rotated files stay); later lines start it again.
  virtual void truncate() = 0;
  // The absolute path.
  virtual const std::string& path() const = 0;
  // Whether the open file is still the one at its path (not removed or replaced meanwhile).
  virtual bool at_path() const = 0;
};

// The file open on the absolute form of `path` (relative to the working folder), opened for
// appending (parents are not created) with `rotation` when no writer holds it yet, or when the
// one in use is no longer the file at that path; the one in use otherwise, with its own rotation.
// Throws std::system_error when it cannot be opened.
std::shared_ptr<RotatingFile> rotating_file(const std::string& path, Rotation rotation);
// The absolute, normalised form of a path relative to the working folder.
std::string absolute_path(const std::string& path);

// A further destination of the application log's records, beside the panel log's bare lines:
// `line` makes the line written for a record (its text redacted already), or nothing to drop it.
// A handler on the panel log's own file takes the place of the bare lines there: each record is
// written to that file once, as the handler makes it.
struct Handler {
  std::string name;
  std::shared_ptr<RotatingFile> file;
  std::function<std::optional<std::string>(Level, std::string_view)> line;
};
// Adds a handler (records at the log's level, INFO, and above reach it) unless one of that name
// is attached already; false then.
bool attach_handler(Handler handler);
// Whether a handler of that name is attached.
bool has_handler(std::string_view name);
// The absolute path of the panel log file ("" while records go to standard error).
std::string panel_log_file();
// Empties the panel log file and the files of the attached handlers, in place.
void truncate_log_files();

// Masks the password of every "sshpass -p <password>" command line and of every printed
// ['sshpass', '-p', '<password>', ...] argument list. Text without "sshpass" is returned as is.
std::string redact_ssh_secrets(std::string_view text);

// A name or text from outside (a user's, node's, file's or client's name, an address, a peer's
// answer) as a log line writes it: as it is when every character is printable (letters of any
// script, emoji and the space included) and none is a quote or a backslash; otherwise enclosed in
// quotes as Python's repr() encloses it, with \n, \r, \t, \xNN, \uNNNN or \UNNNNNNNN for each
// control, separator, format or other unprintable character, \xNN for each byte that is not
// UTF-8, and a backslash before the quote and before a backslash. So a name never makes a line of
// its own, and a quoted form is never taken for a plain name.
std::string shown(std::string_view text);

// The text without the line breaks that end it, with every other character that would end or
// rewrite a line (the C0 controls but the tab, DEL, the C1 controls, U+2028, U+2029) written as
// its escape, and each byte that is not UTF-8 as \xNN. Every record, on every sink (the panel
// log, standard output and error), passes through it: one record is one line.
std::string one_line(std::string_view text);

// Attaches the rotating panel log (10485760 bytes, 5 old files "<path>.1".."<path>.5", INFO),
// bare message lines. Throws std::system_error when the file cannot be created or opened.
void setup_panel_log(const std::string& path = "panel.log", Rotation rotation = {});

// The lowest level that is written anywhere: INFO, so debug records are dropped. Tests lower it
// to read debug records.
void set_level(Level level);

// Drops the panel log file and the handlers again, puts the level back at INFO and logs to
// standard error (tests).
void reset_for_tests();

// Writes one record: the message, redacted, followed by a line end.
void write(Level level, std::string_view message);

// Writes a warning once for `key` (what the message is about: a row, a setting): a memory of the
// keys written, the latest 4096 (an older one is forgotten and may be written again), keeps a
// fault met at every request or every run of a job from filling the log with the same line.
void warning_once(std::string_view key, std::string_view message);
// Forgets the keys warning_once wrote (reset_for_tests does too).
void forget_warnings_once();

// Writes a record followed, on the same line, by the redacted text of an exception in brackets:
// "<message> [<type>: <what>]".
void write_exception(Level level, std::string_view message, const std::exception& error);

template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::error, fmt::format(f, std::forward<Args>(args)...));
}

// A console message of the system ("✅ ...", "⚠️ ..."): printed to standard output, redacted,
// with a line end, and flushed.
void console(std::string_view text);

}  // namespace tarvo::log
