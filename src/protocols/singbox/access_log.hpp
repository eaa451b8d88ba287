#pragma once
// The access-log source map: from the last 5 MiB of the sing-box access log, which source
// address and port each connection came from and which user authenticated on it (lines of the
// same connection id), plus the inbound tag of every source; and the map from a user's sing-box
// credential to the user name. The log is read line by line with a bounded line length.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/database.hpp"
#include "protocols/singbox/paths.hpp"

namespace tarvo::singbox {

inline constexpr const char* SINGBOX_LOG_PATH = SINGBOX_ACCESS_LOG_PATH;
// At most this many bytes from the end of the log are read.
inline constexpr std::size_t SINGBOX_LOG_TAIL_MAX_BYTES = 5242880;
// Lines longer than this are skipped (no access-log line of a connection comes close).
inline constexpr std::size_t SINGBOX_LOG_MAX_LINE_BYTES = 16384;
inline constexpr double SINGBOX_IP_USER_MAP_CACHE_TTL = 2;

// (source address, source port) as written in the log.
using SourceKey = std::pair<std::string, std::string>;
using SourceMap = std::map<SourceKey, std::string>;

// What one log line says about a connection.
struct LogLine {
  enum class Kind { none, source, user };
  Kind kind = Kind::none;
  std::string id{};
  std::string tag{};
  std::string source_ip{};    // source lines
  std::string source_port{};  // source lines
  std::string username{};     // user lines (may be empty)
};

// Reads one line: a source line "[<id> <n>ms] inbound/<type>[<tag>]: inbound [packet ]connection
// from <addr>:<port>" (the first such match in the line), else a user line "[<id> <n>ms]
// inbound/<type>[<tag>]: [<user>] inbound [packet ]connection", else nothing.
LogLine singbox_parse_log_line(std::string_view line);

// The source map, at most 2 s old; the same object to every caller while fresh. Never throws.
std::shared_ptr<const SourceMap> singbox_local_ip_to_user_map();
// Parses the log now: (address, port) -> user name of the connection whose id appeared last.
// Replaces the tag map when the parse completes; a missing log gives an empty map and keeps the
// tag map. Never throws: a failure part-way gives what was built.
SourceMap singbox_local_ip_to_user_map_uncached();
// (address, port) -> inbound tag from the last complete parse (empty before one).
std::shared_ptr<const SourceMap> singbox_local_ip_port_to_tag();

// Credential (singbox_uuid, then singbox_password) -> user name over the users with
// enable_singbox, in the database's order (a later user wins). Never throws: a failure is
// logged and gives the map built so far.
std::map<std::string, std::string> build_credential_to_user_map(db::Database& db);

// Tests: forget the cached map and the tag map.
void reset_singbox_ip_user_map_cache();

}  // namespace tarvo::singbox
