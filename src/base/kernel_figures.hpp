#pragma once
// The kernel's figures of the host: the summary line of /proc/stat, /proc/meminfo, the first
// "cpu MHz" of /proc/cpuinfo and a file system's block counts. They describe the host the
// process runs on, so they are read at their real paths (never below TARVO_ROOT); `proc_root`
// lets tests point the readers at a fixture folder in place of /proc.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::kernel {

inline constexpr const char* PROC_ROOT = "/proc";

// The whole of <proc_root>/<name>; throws std::runtime_error naming the file and the reason
// when it cannot be read.
std::string read_proc_file(const std::string& proc_root, std::string_view name);

// The first line of a /proc/stat text split at runs of white space: its label ("cpu") and
// every number after it. Nothing when the text is empty or a word after the label is no
// integer.
struct StatLine {
  std::string label;
  std::vector<int64_t> numbers;
};
std::optional<StatLine> stat_summary(std::string_view stat_text);

// A /proc/meminfo text as a table of field name (the text before the line's first ":", as it
// stands) to the integer first word after it (kB). Throws std::runtime_error on a line
// without a colon or whose value does not begin with an integer word.
std::map<std::string, int64_t> parse_meminfo(std::string_view meminfo_text);

// The value after the first colon of the first /proc/cpuinfo line that holds "cpu MHz", as a
// real number; nothing when there is no such line or it holds no number there.
std::optional<double> first_cpu_mhz(std::string_view cpuinfo_text);

// statvfs of a path; throws std::runtime_error when the query fails.
struct FsBlocks {
  uint64_t blocks = 0;         // f_blocks
  uint64_t free = 0;           // f_bfree
  uint64_t avail = 0;          // f_bavail
  uint64_t fragment_size = 0;  // f_frsize
};
FsBlocks fs_blocks(const std::string& path);

}  // namespace tarvo::kernel
