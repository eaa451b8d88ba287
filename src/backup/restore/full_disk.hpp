#pragma once
// A restore run that a full disk ended, told as a full disk whatever step met it: the extraction
// (with the room the backup takes), the safety snapshot, a file copy, the database's own disk.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace tarvo::backup {

// What the status says of such a run, and the free space it takes when that is known.
struct DiskFullFailure {
  std::string message;
  std::optional<std::uint64_t> needed;
};

// Nothing for a failure that no full disk caused.
std::optional<DiskFullFailure> disk_full_failure(const std::exception& e);

}  // namespace tarvo::backup
