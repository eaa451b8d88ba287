#pragma once
// The one way the panel writes a text file on a node over SSH: a shell command line that the
// node's login shell runs.
#include <string>

namespace tarvo::nodes {

// Ending of the temporary file a remote write fills before it moves it into place.
inline constexpr const char* REMOTE_TEMP_SUFFIX = ".trvtmp";

// "printf '%s\n' <text> > <path>.trvtmp && mv -fT <path>.trvtmp <path>", the text and the paths
// shell-quoted, the temporary file removed again when either step fails (the line then ends
// with a non-zero status; a folder at the path is a failure, not a place to move into). The node's
// file holds exactly the text and one line end, whatever the text holds ("-n", backslashes, quotes,
// "$", line ends), and readers see the old file or the new one, never a part.
std::string remote_write_command(const std::string& path, const std::string& text);

// The same, writing `hooked` in place of `text` where the node has the executable `hook`: a
// daemon configuration that names the session end hook only where the hook is there to run.
std::string remote_write_command(const std::string& path, const std::string& text,
                                 const std::string& hooked, const std::string& hook);

}  // namespace tarvo::nodes
