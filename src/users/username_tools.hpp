#pragma once
// VPN user names: the one rule every requested name must pass, a free variant of a name that
// another user already holds, and the names of a bulk creation. Names are unique across the
// whole panel and compared exactly (letter case counts). These only read the user table and the
// names under clean-up.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"

namespace tarvo::users {

inline constexpr std::size_t USERNAME_MAX_LENGTH = 80;
inline constexpr const char* USERNAME_LENGTH_MESSAGE = "Username must be at most 80 characters.";
inline constexpr const char* USERNAME_CHARACTERS_MESSAGE =
    "Username must contain only English letters, numbers, underscore and hyphen.";
inline constexpr const char* PREFIX_CHARACTERS_MESSAGE =
    "Prefix must contain only English letters, numbers, underscore and hyphen.";
// Tries of a three-digit suffix before a six-hex-digit one is taken unchecked.
inline constexpr int RESOLVE_USERNAME_TRIES = 30;

// Throws std::invalid_argument with USERNAME_LENGTH_MESSAGE for a name of more than 80
// characters (whatever they are), with USERNAME_CHARACTERS_MESSAGE for a missing or empty name
// or one with any character but A-Z, a-z, 0-9, '_' and '-' (a trailing line break included).
void validate_username_format(const std::optional<std::string>& username);

// The stored users hold exactly this name, or the clean-up of a deleted user of this name is
// still under way (users/cleanup_names.hpp). The free variants and bulk names below skip both.
bool username_taken(db::UnitOfWork& uow, const std::string& username);

// {username, false} when nobody holds it; else {username + three random digits 100-999, true}
// for the first of RESOLVE_USERNAME_TRIES candidates nobody holds, or, all taken, {username +
// six random lowercase hex digits, true} unchecked. The result may be longer than 80
// characters. Database errors reach the caller.
std::pair<std::string, bool> resolve_available_username(db::UnitOfWork& uow,
                                                        const std::string& username);

// `count` new names (none for a count of 0 or less). With a non-empty prefix: the prefix
// trimmed, then numbers counting on from the highest stored "<prefix><digits>" (0 when none),
// zero-padded to three digits, skipping taken ones; throws std::invalid_argument with
// PREFIX_CHARACTERS_MESSAGE, before reading anything, for a trimmed prefix that is empty or
// holds a character outside the user name characters. Without one: "user" and six random
// letters or digits, each not held by a stored user. Database errors reach the caller.
std::vector<std::string> generate_bulk_usernames(db::UnitOfWork& uow, int64_t count,
                                                 const std::optional<std::string>& prefix);

}  // namespace tarvo::users
