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
#include <utility>
#include <vector>

#include "base/fd.hpp"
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

// One link on the way from a path to the file behind it: where the link stands (a real path with
// no link in its folders) and the target it names, as it names it.
struct LinkHop {
  std::string at;
  std::string target;
  bool operator==(const LinkHop&) const = default;
};

// The way a read or a replacement of a file takes: each link it follows, in order (none when the
// path holds the file itself), the real path of the file (no link on its way), and which file
// stood there (device and inode; none when no file did).
struct LinkChain {
  std::vector<LinkHop> hops;
  std::string file;
  std::optional<std::pair<unsigned long long, unsigned long long>> identity;
};

// At most this many links are followed from one path; more is refused as a loop.
inline constexpr std::size_t MAX_LINK_HOPS = 40;

// read_own() for the one file an operator may keep elsewhere behind links of root's (the
// settings document): a symbolic link at the path is followed one link at a time, and every
// hop is checked as the last one is: each link is root's, and every folder on the way to each
// hop (from the top one) is root's and writable by nobody else, or sticky (such as /tmp, where
// nobody else can move root's entries); the file at the end is a regular file that root owns and
// nobody else can write. A relative target goes from its link's folder; more than MAX_LINK_HOPS
// links is a loop. Any other link (a dangling one included) is refused as read_own() refuses,
// naming the hop that disqualifies it and why. The way taken, in `chain` when asked for.
std::optional<std::string> read_own_or_root_link(std::string_view path,
                                                 std::size_t limit = OWN_FILE_LIMIT,
                                                 LinkChain* chain = nullptr);

// The way a replacement of such a file takes now, checked as read_own_or_root_link() checks it
// (without reading the file): the file read_own_or_root_link() follows the link at `path` to,
// else the path's own real path.
LinkChain own_or_root_link_chain(std::string_view path);

// What differs between two ways to a file, naming the first hop that changed (a link that now
// leads elsewhere, one that is gone or new), else the file at the end when it is another one
// (another path, or another device and inode where both name one); nothing when they are alike.
std::optional<std::string> link_chain_change(const LinkChain& was, const LinkChain& now);

// Creates the folder where the panel moves or writes its own files when it is missing (missing
// parents too, each made with `mode` by this call), and checks that what stands there is the
// panel's own real folder: a folder, not a link (never followed), root's, and writable by nobody
// else. Anything else throws std::system_error naming the folder and what stands there.
void ensure_own_dir(std::string_view path, unsigned mode = 0700);

// ensure_own_dir(), with the folder opened (O_DIRECTORY, not through a link) and checked by what
// the open found: for moves into it by name relative to the descriptor.
Fd open_own_dir(std::string_view path, unsigned mode = 0700);

// open_own_dir() of a folder the panel only reads and empties: nothing is made, and Fd(-1) comes
// back when nothing stands at the path. What stands there and is not the panel's own real folder
// (a link, another kind of file, a folder others can write) throws std::system_error naming it.
Fd open_own_dir_if_there(std::string_view path);

// The names of the entries of a folder opened by open_own_dir() ("." and ".." left out), in the
// order the folder gives them; `path` names the folder in errors.
std::vector<std::string> list_own_dir(int dir, std::string_view path);

// read_own() of the entry `name` of a folder opened by open_own_dir(), looked up in that open
// folder: no path is walked again, so nothing put in the folder's place meanwhile is followed.
// `path` names the entry in errors.
std::optional<std::string> read_own_at(int dir, const std::string& name, std::string_view path,
                                       std::size_t limit = OWN_FILE_LIMIT);

}  // namespace tarvo::files
