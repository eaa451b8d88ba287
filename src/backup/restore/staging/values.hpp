#pragma once
// The values of a staged backup database, checked before anything live changes: every value the
// merge would take is of its column's kind (a whole number, a number, a boolean 0/1, a date-time
// the panel reads, UTF-8 text, JSON where the panel keeps a JSON list), present where its column
// is NOT NULL (a replacing restore writes the value as it is), within its column's length and
// range, and within the panel's own rules for what its forms and set-ups let in (a user's name,
// connection limit, data limit and L2TP/Cisco passwords; a sub-admin's name, user limit and
// quota; an OpenVPN instance's protocol and port). Text is tested for UTF-8 before any rule reads
// it. A SQLite file keeps any value in any column, and the engine's readers turn a text in a
// number column into 0, so the kinds are read from the engine itself (typeof) and never through
// the readers.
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
