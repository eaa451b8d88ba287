#pragma once
// The values of a staged backup database, checked before anything live changes: every value the
// merge would take is of its column's kind (a whole number, a number, a boolean 0/1, a date-time
// the panel reads, UTF-8 text, JSON where the column keeps JSON), present where its column is NOT
// NULL (a replacing restore writes the value as it is), within its column's length and range,
// and passes its column's rule: the one the panel's forms, its REST API and its own writers apply
// (core/rules/columns.hpp), a text without a rule of its own kept to one line; a value that names
// a row of another table (an owner, a node, an instance, a ticket) names one the backup holds.
// Text is tested for UTF-8 before any rule reads it. A SQLite file keeps any value in any column,
// and the engine's readers turn a text in a number column into 0, so the kinds are read from the
// engine itself (typeof) and never through the readers.
#include <cstddef>
#include <string>
#include <vector>

#include "backup/restore/staging/read.hpp"
#include "db/database.hpp"

namespace tarvo::backup {

// What the check found: the first problems in words, and how many there are in all.
struct StagedValueProblems {
  // "<table> row <id> (<name>): <column> <what is wrong>", at most `kNamed` of them.
  std::vector<std::string> named;
  size_t total = 0;
  static constexpr size_t kNamed = 5;

  bool empty() const { return total == 0; }
  // "the backup's database holds values the panel does not take (<named>; ...; and N more)".
  std::string reason() const;
};

// Reads every table the merge copies (staged_tables()) within the staged read's bound and checks
// each of its values. Database errors reach the caller.
StagedValueProblems check_staged_values(db::Database& staging, const StagedReadBound& bound = {});

}  // namespace tarvo::backup
