#pragma once
// A statement's error as this layer throws it: without SOCI's context, which lists the bound
// values (node passwords, keys, tokens) beside the statement, and without the row the server
// quotes.
#include <string>

#include "db/database.hpp"

namespace tarvo::db::detail {

// The message names the statement and the error, and keeps the category; a ConnectionFailure
// when the connection broke.
[[noreturn]] void throw_statement_error(UnitOfWork& uow, const soci::soci_error& e,
                                        const std::string& sql);

}  // namespace tarvo::db::detail
