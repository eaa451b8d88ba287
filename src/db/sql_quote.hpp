#pragma once
// Quoting of a name or a text put into an SQL statement where no parameter can stand.
#include <string>
#include <string_view>

namespace tarvo::db {

// The text between two quote characters, each one inside doubled: an identifier with '"' (quoted
// whatever it holds), a text literal with '\''.
std::string sql_quoted(std::string_view text, char quote);

}  // namespace tarvo::db
