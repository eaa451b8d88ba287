#pragma once
// Reading the panel's own files back: the state files, memories, stores, markers and readings
// that the panel (or a hook it installed) writes and reads again. Such a file is read only as
// what it was written as: a regular file at the path itself, within a size bound. A symbolic
// link at the path (to anywhere, inside or out), a FIFO, a device, a socket or a folder is never
// opened for reading and never waited on; a file past its bound is not taken in. Each of these
// counts as a file that cannot be read (std::system_error naming the path and what stands
// there), just as a read error does: the caller treats it as it treats a damaged file.
//
// Files the operator or the daemons hand in (daemon configs, uploads, the program's own
// installed files) are read with files::read().
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"

namespace tarvo::files {

// Bounds for what one of the panel's own files may hold.
// Most of them: the settings document, journals, backlogs, small stores.
inline constexpr std::size_t OWN_FILE_LIMIT = std::size_t{64} << 20;
// The stores that grow with the users and their sessions (the session state, the known token
// clients, the WireGuard peer stores) on the largest installations.
inline constexpr std::size_t OWN_STORE_LIMIT = std::size_t{1} << 30;
// Keys, fingerprints and one-value markers.
inline constexpr std::size_t OWN_MARKER_LIMIT = std::size_t{1} << 20;

// The content of one of the panel's own files at a system path (mapped through paths::real());
// std::nullopt when nothing stands at the path. Throws std::system_error when anything but a
// regular file stands there (a symbolic link, dangling or not, is not followed), when the file
// holds more than `limit` bytes, or when it cannot be opened or read.
std::optional<std::string> read_own(std::string_view path, std::size_t limit = OWN_FILE_LIMIT);

// read_own() under a flock on the file itself (taken after the file is known to be a regular
// file), released before returning; for the readings that hooks append to under a lock.
std::optional<std::string> read_own_locked(std::string_view path, LockMode mode = LockMode::shared,
                                           std::size_t limit = OWN_FILE_LIMIT);

// read_own() for the one file an operator may keep elsewhere behind a link of root's (the
// settings document): a symbolic link at the path is followed when it leads to a regular file
// that root owns and nobody else can write, in folders that root owns and nobody else can write
// (or sticky ones, such as /tmp, where nobody else can move root's entries). Any other link (a
// dangling one included) is refused as read_own() refuses, saying what disqualifies it.
std::optional<std::string> read_own_or_root_link(std::string_view path,
                                                 std::size_t limit = OWN_FILE_LIMIT);

// Where a replacement of such a file goes: the real path of the regular file that
// read_own_or_root_link() follows the link at `path` to, else the path's own real path.
std::string own_or_root_link_target(std::string_view path);

}  // namespace tarvo::files
