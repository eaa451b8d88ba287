#pragma once
// Sequence upkeep after rows were written with explicit ids (a restore, a migration).
#include "db/database.hpp"

namespace tarvo::db {

// On one connection, for every table the database lists that has an "id" column: sets the
// table's id sequence so that the next id lies above every stored one, committing per table; a
// table whose statement fails is rolled back and the next one follows (on SQLite every one
// fails, so nothing changes). Opening the connection and listing the tables throw to the caller.
void reset_sequences_safe(Database& db);

}  // namespace tarvo::db
