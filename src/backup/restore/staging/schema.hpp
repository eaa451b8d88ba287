#pragma once
// Bringing a staged backup database up to the declared tables and columns (adding only), and
// reading every declared table back from it.
#include <optional>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"

namespace tarvo::backup {

// The literal after DEFAULT when the column is added to an existing table, or nothing.
std::optional<std::string> column_default_sql(const db::Column& column, db::Engine engine);
// {"tables_created": [...], "columns_added": ["<table>.<column>", ...]}. Failed additions and a
// failed creation are logged and absorbed, but for a full disk (http::DiskFull); an error reading
// the staged schema is thrown.
pyjson::Json align_staging_schema(db::Database& staging);
// "<table>: <first line of the error, 200 characters>" for each declared table that cannot be
// read.
std::vector<std::string> verify_staging(db::Database& staging);

}  // namespace tarvo::backup
