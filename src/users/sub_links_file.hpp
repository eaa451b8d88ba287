#pragma once
// The file of subscription links a bulk creation leaves for the operator: one URL per line in
// /root/txtsub/sub_links_<YYYYmmdd_HHMMSS>.txt, named by the local time it is written. The
// links open the users' subscriptions, so the folder is 0700 and each file 0600.
#include <functional>
#include <string>
#include <vector>

namespace tarvo::users {

inline constexpr const char* TXT_SUB_DIR = "/root/txtsub";

// Writes the URL of each name, in order, each line ended by "\n"; a file of the same name is
// replaced. The folder is made (0700, parents as needed) or set to 0700. When `url_of` throws,
// the lines made before it are written and the error is thrown on; so it is for a URL that would
// break its line (line_text::FieldRefused, naming the user); other failures throw too.
// Returns the file's system path.
std::string write_sub_links_file(const std::vector<std::string>& usernames,
                                 const std::function<std::string(const std::string&)>& url_of);

}  // namespace tarvo::users
