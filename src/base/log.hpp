#pragma once
// The application log. Every message and exception text is passed through the SSH secret
// redaction before any sink sees it. Until setup_panel_log() runs, records go to standard error.
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarvo::log {

enum class Level { debug, info, warning, error };

// Masks the password of every "sshpass -p <password>" command line and of every printed
// ['sshpass', '-p', '<password>', ...] argument list. Text without "sshpass" is returned as is.
std::string redact_ssh_secrets(std::string_view text);

// Attaches the rotating panel log (10485760 bytes, 5 old files "<path>.1".."<path>.5", INFO).
// Throws std::system_error when the file cannot be created or opened.
void setup_panel_log(const std::string& path = "panel.log");

// Drops the panel log file again and logs to standard error (tests).
void reset_for_tests();

// Writes one record: the message, redacted, followed by a line end.
void write(Level level, std::string_view message);

// Writes a record followed by the redacted text of an exception (its type and message).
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
