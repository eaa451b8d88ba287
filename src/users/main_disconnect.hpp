#pragma once
// Ending every live session of one user on the main server, protocol by protocol.
#include <string>

#include "db/database.hpp"

namespace tarvo::users {}  // namespace tarvo::users
