#include "base/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tarvo::processors {

std::size_t usable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tarvo::processors
