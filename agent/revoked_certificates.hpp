#pragma once
// What a new easy-rsa certificate database (index.txt) revokes that the node's own did not: the
// user names of the certificates whose serial is revoked ("R" lines) in the new text and was not
// revoked in the old one, so that the sessions those certificates still hold can be ended.
//
// A line is "<status>\t<expiry>\t<revocation>\t<serial>\t<file>\t<subject>"; the name is the
// value of the subject's "/CN=" part. Serials compare by their hex digits alone (case and leading
// zeros aside). Lines of any other shape, and names that are not UTF-8 or not safe user names,
// are passed over.
#include <set>
#include <string>
#include <string_view>

namespace tarvo::agent {

std::set<std::string> newly_revoked_names(std::string_view old_index, std::string_view new_index);

}  // namespace tarvo::agent
