#pragma once
// How an error reaches a reply, a page or a flash message: a database error without the
// statement it names, its whole text kept for the panel log.
#include <exception>
#include <string>

namespace tarvo::db {

// What a statement error's text puts between the error and the statement it names.
inline constexpr const char* STATEMENT_MARKER = " while executing \"";

// The text of an error as a reply or a page shows it. A database error (any SOCI error, or a
// text that names the statement it came from) is worded as error_without_statement() words it,
// and its whole text goes to the panel log (unless `log_whole` is false, for an error the caller
// expects, such as a PostgreSQL view asked of SQLite); an outage (db/outage.hpp is_outage) is
// OUTAGE_MESSAGE; the system's own words (an error of the file system or of a system call, an
// errno text such as "[Errno 2] No such file or directory: '...'", a command line with its exit
// status) are SYSTEM_FAILURE_WORDS, the whole text in the panel log; any other error's text comes
// back as it is.
std::string shown_error_text(const std::exception& error, bool log_whole = true);

inline constexpr const char* SYSTEM_FAILURE_WORDS =
    "A program or file on this server failed. See the panel log for why, then try again.";

}  // namespace tarvo::db
