#pragma once
// The mark a move puts on its PostgreSQL database before it copies anything and takes off only
// at its switch: a comment on the database, which no table, query or backup of the panel reads.
// A database that carries it holds at most the partial copy of a move that stopped, which a new
// move may empty; one with rows and no mark holds someone's data and is refused.
#include <string>

#include "db/database.hpp"

namespace tarvo::maintenance {

// Whether the engine's database carries the mark.
bool move_marked(db::Database& engine);
// Puts the mark on the database `dbname` (the engine's), or takes it off.
void mark_move(db::Database& engine, const std::string& dbname);
void unmark_move(db::Database& engine, const std::string& dbname);

}  // namespace tarvo::maintenance
