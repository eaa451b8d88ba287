#pragma once
// Figures of this process from /proc/self/status, for the benchmarks that report memory.
#include <fstream>
#include <string>

namespace tarvo::bench {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when it is missing.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size() + 1));
  }
  return 0;
}

}  // namespace tarvo::bench
