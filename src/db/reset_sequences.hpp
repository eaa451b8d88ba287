#pragma once
// Sequence upkeep after rows were written with explicit ids (a restore, a migration).
#include <functional>
#include <string>

#include "db/database.hpp"

namespace tarvo::db {

// On one connection, for every table the database lists that has an "id" column: sets the
// table's id sequence so that the next id lies above every stored one, committing per table; a
// table whose statement fails is rolled back and the next one follows (on SQLite every one
// fails, so nothing changes). Opening the connection and listing the tables throw to the caller.
// With `never_lower`, a sequence already past that point stays where it is: for a database
// that live writers use meanwhile, whose ids taken and not yet stored the rows do not show.
void reset_sequences_safe(Database& db, bool never_lower = false);

// For tests: with `never_lower`, called with a table's quoted name once its sequence was found
// behind its rows and read again, before it is moved. Empty: nothing is called.
void set_sequence_move_hook(std::function<void(const std::string& quoted_table)> hook);

}  // namespace tarvo::db
