#pragma once
// The node's sing-box configuration file as the sing-box commands change it: one lock held from
// loading the file to the end of its reload, so that changes neither overwrite each other nor
// reach the server out of order; the file's member order, non-ASCII text and number texts kept;
// a file that cannot be parsed never overwritten; and a reload still owed after a failed one.
#include <mutex>
#include <optional>
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::agent {

inline constexpr const char* SINGBOX_AGENT_CONFIG_PATH = "/etc/tarvo-singbox/config.json";
inline constexpr const char* SINGBOX_AGENT_UNIT = "tarvo-singbox";
// Time limit of the reload, in seconds.
inline constexpr double SINGBOX_RELOAD_TIMEOUT = 20;

// Held from load_singbox_file() to the end of save_singbox_file() or reload_singbox_if_owed().
std::mutex& singbox_file_lock();

struct SingboxFile {
  std::optional<std::string> text;  // nullopt: there is no file
  pyjson::Json doc = pyjson::Json::object();
};

// The file and its document ({} when there is none). Throws CommandFailed when it cannot be read
// or parsed or does not hold an object.
SingboxFile load_singbox_file();

// Runs "systemctl reload tarvo-singbox" when a written change has not reached the server yet.
// Throws CommandFailed (logged) when the reload fails; it stays owed.
void reload_singbox_if_owed();

// Writes `doc` (atomically; mode 0600 for a new file, else the file's own) when its text differs
// from the loaded one, then reload_singbox_if_owed(). Throws CommandFailed.
void save_singbox_file(const SingboxFile& loaded, const pyjson::Json& doc);

}  // namespace tarvo::agent
