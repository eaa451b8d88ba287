#pragma once
// The kernel and pppd files of L2TP sessions: the ppp interfaces under /sys/class/net, pppd's
// pid files in /var/run and the process entries in /proc. All are system paths.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::l2tp_cisco {

inline constexpr const char* SYS_CLASS_NET = "/sys/class/net";

// "/var/run/<iface>.pid".
std::string ppp_pid_file(std::string_view iface);

// Whether something exists at a system path, a symbolic link judged by its target.
bool path_exists(std::string_view system_path);

// The modification time of a file in epoch seconds with the fraction; nothing when it cannot be
// read.
std::optional<double> modification_time(std::string_view system_path);

// The whole content of a file that must exist: a missing one throws std::runtime_error
// "[Errno 2] No such file or directory: '<path>'", other failures std::system_error.
std::string read_existing(std::string_view system_path);

// A decimal whole number as these files hold it: surrounding white space trimmed, an empty text
// counting as 0. Anything else throws std::runtime_error.
int64_t read_whole_number(std::string_view text);

}  // namespace tarvo::l2tp_cisco
