#pragma once
// The WireGuard folder of this server as the panel writes its files there (the configurations,
// the keys, the peer stores): a folder of root's at WG1_DIR itself, never a link. A link standing
// there, or anything but a folder of root's, is neither changed nor written through.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::nodes {

// Makes WG1_DIR when it is missing (0700) and brings its mode to 0700 through the folder itself.
// Throws std::system_error naming the folder when a link or anything but a folder of root's
// stands there (nothing is changed then).
void ensure_wg_dir();

// files::replace() of a file whose folder is WG1_DIR, after ensure_wg_dir(); a file elsewhere is
// replaced as it is.
void replace_wg_file(const std::string& path, std::string_view content,
                     std::optional<unsigned> mode = 0600);

}  // namespace tarvo::nodes
