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

#include "core/rules/names.hpp"
#include "core/safe_names.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// The names the panel's creation can make (core::is_safe_username) with none of the dots that
// it would also take: at most 64 characters, and no leading hyphen.
inline constexpr std::size_t USERNAME_MAX_LENGTH = rules::USERNAME_MAX_LENGTH;
static_assert(USERNAME_MAX_LENGTH == core::SAFE_USERNAME_MAX_LENGTH);
inline constexpr const char* USERNAME_LENGTH_MESSAGE = rules::USERNAME_LENGTH_MESSAGE;
inline constexpr const char* USERNAME_CHARACTERS_MESSAGE = rules::USERNAME_CHARACTERS_MESSAGE;
inline constexpr const char* USERNAME_HYPHEN_MESSAGE = rules::USERNAME_HYPHEN_MESSAGE;
inline constexpr const char* PREFIX_CHARACTERS_MESSAGE =
    "Prefix must contain only English letters, numbers, underscore and hyphen.";
inline constexpr const char* PREFIX_HYPHEN_MESSAGE = "Prefix must not start with a hyphen.";
// A prefix whose names (the prefix and at least three digits) would pass USERNAME_MAX_LENGTH.
inline constexpr const char* PREFIX_LENGTH_MESSAGE =
    "Prefix is too long: with its numbers the names would be longer than 64 characters.";
// Tries of a three-digit suffix before a six-hex-digit one is taken unchecked.
inline constexpr int RESOLVE_USERNAME_TRIES = 30;

// Throws std::invalid_argument with USERNAME_LENGTH_MESSAGE for a name of more than 64
// characters (whatever they are), with USERNAME_CHARACTERS_MESSAGE for a missing or empty name
// or one with any character but A-Z, a-z, 0-9, '_' and '-' (a trailing line break included),
// with USERNAME_HYPHEN_MESSAGE for one that starts with '-'.
void validate_username_format(const std::optional<std::string>& username);

// The stored users hold exactly this name, or the clean-up of a deleted user of this name is
// still under way (users/cleanup_names.hpp). The free variants and bulk names below skip both.
bool username_taken(db::UnitOfWork& uow, const std::string& username);

// {username, false} when nobody holds it; else {username + three random digits 100-999, true}
// for the first of RESOLVE_USERNAME_TRIES candidates nobody holds, or, all taken, {username +
// six random lowercase hex digits, true} unchecked. The result may be longer than
// USERNAME_MAX_LENGTH. Database errors reach the caller.
std::pair<std::string, bool> resolve_available_username(db::UnitOfWork& uow,
                                                        const std::string& username);

// `count` new names (none for a count of 0 or less). With a non-empty prefix: the prefix
// trimmed, then numbers counting on from the highest stored "<prefix><digits>" (0 when none),
// zero-padded to three digits, skipping taken ones; throws std::invalid_argument with
// PREFIX_CHARACTERS_MESSAGE, before reading anything, for a trimmed prefix that is empty or
// holds a character outside the user name characters, PREFIX_HYPHEN_MESSAGE for one that starts
// with '-', and PREFIX_LENGTH_MESSAGE when a name it gives would be longer than
// USERNAME_MAX_LENGTH (before reading anything for a prefix that leaves no room for three
// digits). Without one: "user" and six random
// letters or digits, each not held by a stored user. Database errors reach the caller.
std::vector<std::string> generate_bulk_usernames(db::UnitOfWork& uow, int64_t count,
                                                 const std::optional<std::string>& prefix);

}  // namespace tarvo::users
