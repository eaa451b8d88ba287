#pragma once
// The log viewer's selection: the end of the debug log or the panel log, optionally reduced to
// error or warning lines, from a bounded window at the end of the file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::maintenance {

// The request's values as sent (missing ones unset).
struct LogQuery {
  std::optional<std::string> name;
  std::optional<int64_t> lines;
  std::optional<std::string> filter;
};

struct LogSelection {
  std::string name;    // trimmed, lower-cased ("panel" when missing or empty)
  std::string filter;  // trimmed, lower-cased ("all" when missing)
  std::string path;    // logs/debug.log for "debug", else PANEL_LOG_PATH
  int64_t lines = 0;   // clamped to 50..max_lines
  std::vector<std::string> tail;
};

// The last `lines` kept lines of the last `lines` x 3 non-blank lines of the log's window (the
// larger of 80000 and lines x 300 bytes, three times over): "error" keeps lines holding error,
// fatal, traceback or exception, "warning" those holding warn, any other filter every line
// (all case-insensitive).
LogSelection select_log_lines(const LogQuery& query, int64_t default_lines, int64_t max_lines);

}  // namespace tarvo::maintenance
