#pragma once
// The user's lines in the main server's L2TP secrets file and Cisco password file, and what an
// operation tells when a file did not take them: "L2TP could not be updated: …" and "Cisco could
// not be updated: …", beside the other parts an operation left undone.
#include <optional>
#include <string>
#include <vector>

#include "core/model/users.hpp"

namespace tarvo::users {

// Adds the user's L2TP and Cisco entries where its switch is on (with its stored password) and
// removes them where it is off. Each file that did not take the change gives one failure text;
// none when both did. The reason is in the application log.
std::vector<std::string> apply_local_l2tp_cisco(const core::User& user);

// Removes the user's L2TP and Cisco entries, with a failure text for each file that kept them.
std::vector<std::string> remove_local_l2tp_cisco(const std::string& username);

}  // namespace tarvo::users
