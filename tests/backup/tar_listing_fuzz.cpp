// The two listings of an uploaded archive that the restore reads before it extracts anything:
// the input up to its first NUL byte is what `tar -P -tzf` printed, the rest what
// `tar -P --numeric-owner -tvzf` printed. A listing is taken or refused with the restore's
// error, the largest member is never more than all of them, and the database found by the names
// is one of the two engines, found only where the names hold its file's name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backup/archive.hpp"
#include "backup/restore/extract.hpp"

using namespace tarvo::backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string names(input.substr(0, nul));
  std::string verbose(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
  try {
    check_tar_member_names(names);
  } catch (const std::runtime_error&) {
  }
  if (std::optional<std::string> engine = peek_backup_db_engine(names)) {
    const char* file = *engine == "postgres" ? "/postgres_dump.sql"
                       : *engine == "sqlite" ? "/users.db"
                                             : nullptr;
    if (file == nullptr || names.find(file) == std::string::npos) std::abort();
  }
  try {
    ArchiveListing listing = read_tar_listing(verbose);
    if (listing.largest_bytes > listing.total_bytes) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
