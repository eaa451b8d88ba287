#pragma once
// The main OpenVPN server's shared files: its configuration, the common part of every client
// profile, and the panel domain named by that common part.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::openvpn {

inline constexpr const char* SERVER_CONF = "/etc/openvpn/server/server.conf";
inline constexpr const char* CLIENT_COMMON = "/etc/openvpn/server/client-common.txt";
inline constexpr const char* DEFAULT_DOMAIN = "localhost";

// The panel domain: the second word of the first line of client-common.txt that begins (after
// white space) with "remote "; "localhost" when there is none or the file cannot be read (then
// "Error reading domain from client-common.txt: <e>" is printed). Every call also pins the
// listen address of server.conf (pin_listen_address; "Error updating server.conf local line:
// <e>" when that fails). Never throws.
std::string get_current_domain();

// Every line of server.conf that begins (after white space) with "local " becomes exactly
// "local 0.0.0.0"; no line is added, and every line end becomes LF. Rewritten in place under
// the file's lock. A missing file throws std::system_error naming it, like any other failure.
void pin_listen_address();

// Rewrites a file that must exist in place (files::rewrite); a missing file throws
// std::system_error naming it.
void rewrite_existing(const std::string& path,
                      const std::function<std::string(std::string_view)>& edit);

// The content of a file that must exist: a missing file throws std::system_error naming it,
// like any other read failure.
std::string read_existing(std::string_view path);

// The white-space separated words of a text, as Python's str.split() gives them.
std::vector<std::string> split_words(std::string_view text);

// Whether a line, without its surrounding white space (Python's strip()), begins with `prefix`.
bool stripped_starts_with(std::string_view line, std::string_view prefix);

}  // namespace tarvo::openvpn
