#pragma once
// The L2TP active-users file: one "<user>:<iface>" line per live L2TP session, written by the
// L2TP service's connection hooks. The panel reads it and removes a disconnected user's lines;
// a symbolic link at its path is never followed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::l2tp_cisco {

inline constexpr const char* ACTIVE_L2TP_USERS_PATH = "/dev/shm/active_l2tp_users";

// The file's bytes, read under a shared flock on the file; std::nullopt when it does not exist.
// Other failures (a symbolic link, no permission) throw std::system_error.
std::optional<std::string> read_active_l2tp_users();

// Whether something exists at the path, a symbolic link judged by its target.
bool active_l2tp_users_exists();

// The file's text as read_active_l2tp_users() gives it, which must be UTF-8: text that is not
// throws std::runtime_error, and so does a file that is gone (it vanished after an existence
// test, which the callers make first).
std::string read_active_l2tp_text();

// A text split at every ':' (empty fields count: "a::b" gives three fields).
std::vector<std::string_view> split_colon(std::string_view text);

// Removes every line that begins with "<username>:" (the raw line, no trimming), rewriting the
// file in place under an exclusive flock on it, so that lines the hooks add meanwhile are kept.
// The file is left untouched when no line goes. Returns the number of lines removed (0 also when
// the file does not exist); failures throw.
size_t remove_active_l2tp_user_lines(const std::string& username);

}  // namespace tarvo::l2tp_cisco
