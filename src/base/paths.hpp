#pragma once
// Every absolute path of the system is written in code as its real location on a server
// ("/root/settings.json") and resolved through real(), which places it under the folder named by
// the environment variable TARVO_ROOT when that is set. Relative paths stay relative to the
// working directory.
#include <string>
#include <string_view>

namespace tarvo::paths {

// The current root ("" when none). Read from TARVO_ROOT on first use.
std::string root();

// Replaces the root for the rest of the process (tests; "" turns the mapping off).
void set_root(std::string root);

// Maps an absolute system path under the root; a relative path is returned unchanged.
std::string real(std::string_view path);

// The system path of a real path: the root taken off again when the path lies below it.
std::string system_path(std::string_view real_path);

// The folder part of a path ("/a/b/c" -> "/a/b", "c" -> "").
std::string parent(std::string_view path);

// The folder of the running executable (its own files lie beside it, outside the root).
std::string program_dir();

// Creates a folder and its parents (mode for the new ones); the path is already real.
void make_dirs(const std::string& real_path, unsigned mode = 0755);

}  // namespace tarvo::paths
