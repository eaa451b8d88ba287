#pragma once
// The reading of a backup's PostgreSQL dump as data, by the panel itself: nothing of it runs
// anywhere. What the restore takes is what pg_dump writes as data: the rows of the
// `COPY public.<table> (<columns>) FROM stdin;` blocks, decoded from COPY's text format here,
// and the numbers of `SELECT pg_catalog.setval(...)`. Every other statement is read as text and
// passed over when it is of a kind pg_dump writes for the panel's own schema (SET and set_config;
// the --clean --if-exists drops, before the first statement that makes something; CREATE TABLE,
// SEQUENCE and INDEX, the panel's own row-feed trigger functions and triggers, ALTER TABLE ...
// ADD CONSTRAINT, the owner of a table, sequence, type, function or the public schema, ALTER
// COLUMN ... SET DEFAULT, ALTER SEQUENCE ... OWNED BY, comments on the schema's objects,
// privileges on them given to roles or taken from anyone (PUBLIC is given only the public
// schema's, as older servers kept it), the \restrict lines and comments); anything else (a DO
// block, CREATE POLICY, row security, ALTER DATABASE, ALTER ROLE, a comment on a role or the
// database, a grant to PUBLIC or of a role, a drop after the prologue, another SELECT, a function
// or trigger the panel does not make, another backslash command, ...) marks a dump that is not
// the panel's own and refuses it, naming its line and first words.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/errors.hpp"

namespace tarvo::backup {

// A statement of a dump that pg_dump never writes for the panel. reason() is in the operator's
// words: "the backup's database dump holds a statement that pg_dump never writes for the
// panel, at line <n>: <first words>".
class DumpForeign : public BackupError {
 public:
  DumpForeign(size_t line, const std::string& words);
  size_t line() const { return line_; }
  const std::string& reason() const { return reason_; }

 private:
  size_t line_;
  std::string reason_;
};

// A dump that ends or breaks where pg_dump's never do (inside a quoted text or COPY's data, a
// row of the wrong number of fields). reason(): "the backup's database dump is damaged at line
// <n> (<what>)".
class DumpDamaged : public BackupError {
 public:
  DumpDamaged(size_t line, const std::string& what);
  size_t line() const { return line_; }
  const std::string& reason() const { return reason_; }

 private:
  size_t line_;
  std::string reason_;
};

// The head of a COPY block.
struct DumpCopy {
  std::string table;                 // the table's name, unquoted
  std::vector<std::string> columns;  // the column names, unquoted, in the COPY's order
  size_t line = 0;                   // the COPY line's number (1 = the first)
};

// A sequence's number as `SELECT pg_catalog.setval('<name>', <value>, <is_called>);` gives it.
struct DumpSequence {
  std::string name;  // as written in the quotes ("public.user_id_seq")
  int64_t value = 0;
  bool is_called = true;
  size_t line = 0;  // the statement's line (1 = the first); 0 when not read from a dump
};

// What a reading hands over, in the dump's order.
class DumpVisitor {
 public:
  virtual ~DumpVisitor() = default;
  // A COPY block begins; true to have its rows decoded and handed to row().
  virtual bool copy(const DumpCopy& copy) {
    (void)copy;
    return false;
  }
  // One row of the COPY (its fields in the COPY's column order; nothing for \N) and its line.
  virtual void row(const std::vector<std::optional<std::string>>& fields, size_t line) {
    (void)fields;
    (void)line;
  }
  // The COPY block whose rows were wanted ended.
  virtual void copy_end() {}
  virtual void sequence(const DumpSequence& sequence) { (void)sequence; }
};

// The longest statement (outside COPY's data) read: the panel's longest is under 4 KiB.
inline constexpr size_t MAX_DUMP_STATEMENT_BYTES = 1 << 20;

// Reads a whole dump. Throws DumpForeign, DumpDamaged, and std::runtime_error when the stream
// fails; what the visitor throws passes through.
void read_dump(std::istream& in, DumpVisitor& visitor);
// The same for a file (a real path).
void read_dump_file(const std::string& path, DumpVisitor& visitor);

// Decodes one line of COPY's text format (without its line end): fields split at tabs, "\N"
// nothing, the escapes \b \f \n \r \t \v \\, \<1-3 octal digits>, \x<1-2 hex digits>, and a
// backslash before any other character that character. False for a line that ends in a lone
// backslash. `fields` is filled anew (its strings reused).
bool decode_copy_line(std::string_view line, std::vector<std::optional<std::string>>& fields);

// The kind of one statement outside COPY data (its text without comments, white space folded,
// without the closing semicolon): whether pg_dump writes it for the panel, and a sequence's
// number when it is a setval. Exposed for the tests.
struct DumpStatement {
  bool panel = false;    // of a kind pg_dump writes for the panel
  bool copy = false;     // a COPY ... FROM stdin of a public table (copy_head filled)
  bool setting = false;  // SET or set_config
  bool drop = false;     // a drop of the --clean prologue (refused after it, by the reading)
  std::optional<DumpSequence> sequence;
  DumpCopy copy_head;
};
DumpStatement classify_dump_statement(std::string_view statement);

}  // namespace tarvo::backup
