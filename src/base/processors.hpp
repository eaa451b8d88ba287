#pragma once
// How many processors this process may use, for sizing the threads that run one per processor.
#include <cstddef>

namespace tarvo::processors {

// The processors this process may run on (its CPU affinity, which a container or `taskset`
// narrows), at least 1.
std::size_t usable();

}  // namespace tarvo::processors
