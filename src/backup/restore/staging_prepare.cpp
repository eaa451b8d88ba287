// Staging a backup's database: its PostgreSQL dump loaded into a database of its own, or its
// SQLite file opened where it was extracted, then aligned with the declared schema and read
// back.
#include <soci/soci.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include "backup/constants.hpp"
#include "backup/errors.hpp"
#include "backup/restore/staging.hpp"
#include "backup/restore/staging_load.hpp"
#include "backup/restore/staging_read.hpp"
#include "backup/restore/staging_schema.hpp"
#include "backup/restore/staging_values.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "db/model.hpp"
#include "db/outage.hpp"

namespace tarvo::backup {

namespace {

// Opens the texts of the failures thrown here. staging_load.cpp has its own constant with the same
// words, so a change belongs in both places if the messages are to stay alike.
constexpr const char* kAborted = "Restore aborted before changing anything: ";

// lstat looks at the name itself and does not follow a link. A symbolic link whose target is gone
// therefore still exists here, and read_backup_database refuses it as a link instead of treating
// the database as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Checks the opening only. A read that fails later ends the getline loop just as the end of the
// file does, so both callers test in.bad() after their loops.
std::ifstream open_dump(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("[Errno 2] No such file or directory: '" + path + "'");
  return in;
}

// The words of a statement's unquoted text, lower case.
std::vector<std::string> words_of(const std::string& text) {
  // Every character other than a letter, a digit or an underscore ends a word: "COPY public.t (id)
  // FROM stdin" gives copy, public, t, id, from, stdin.
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    // The cast is needed because isalnum and tolower are undefined for negative values, which a
    // plain char can hold for bytes above 127.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

}  // namespace

// Looks for the first COPY block of public."user" and lets its first line that is not blank
// decide. A dump without such a block gives false. prepare_named_staging compares the answer with
// the count in the loaded table.
bool dump_has_user_rows(const std::string& pg_dump_path) {
  std::ifstream in = open_dump(pg_dump_path);
  bool in_user_copy_block = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!in_user_copy_block) {
      if (line.rfind("COPY public.\"user\" ", 0) == 0) in_user_copy_block = true;
      continue;
    }
    // The end marker came before any row, so the table was dumped empty.
    if (line.rfind("\\.", 0) == 0) return false;
    if (line.find_first_not_of(" \t\r\f\v") != std::string::npos) return true;
  }
  if (in.bad()) throw std::runtime_error("could not read " + pg_dump_path);
  return false;
}

// psql's own reading of the script, as far as it matters here: quoted text, dollar-quoted
// bodies, comments, COPY data and backslash commands.
std::optional<std::string> dump_foreign_command(const std::string& pg_dump_path) {
  // Returns the offending line, or nothing when the scan reaches the end without one. The state
  // and the statement's text live outside the line loop because a string, a dollar-quoted body or
  // a statement can span several lines.
  std::ifstream in = open_dump(pg_dump_path);
  enum class State { plain, quote, escaped_quote, identifier, dollar, copy_data };
  State state = State::plain;
  std::string dollar_tag;
  std::string statement;  // the unquoted text of the statement so far
  bool copy_from_stdin_pending = false;
  std::string line;
  while (std::getline(in, line)) {
    // Rows are not scanned: a quote, a semicolon or a backslash in them is data, and reading it as
    // SQL would throw the state off for the rest of the dump. Only a line that is exactly the end
    // marker leads back to SQL.
    if (state == State::copy_data) {
      if (line == "\\." || line == "\\.\r") state = State::plain;
      continue;
    }
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      switch (state) {
        case State::quote:
          if (c == '\'') state = State::plain;
          break;
        case State::escaped_quote:
          if (c == '\\') {
            // Steps over the escaped character, so that in E'it\'s' the middle quote does not
            // close the string.
            ++i;
          } else if (c == '\'') {
            state = State::plain;
          }
          break;
        case State::identifier:
          if (c == '"') state = State::plain;
          break;
        case State::dollar:
          // Only the same tag closes the body. Quotes, semicolons and other tags inside it change
          // nothing, so a function's text never reaches the statement.
          if (line.compare(i, dollar_tag.size(), dollar_tag) == 0) {
            i += dollar_tag.size() - 1;
            state = State::plain;
          }
          break;
        case State::copy_data:
          break;
        case State::plain:
          if (c == '-' && i + 1 < line.size() && line[i + 1] == '-') {
            i = line.size();
            break;
          }
          if (c == '\'') {
            const bool e = i > 0 && (line[i - 1] == 'E' || line[i - 1] == 'e');
            // The letter right before the quote decides whether a backslash escapes inside the
            // string. With the wrong state, the scan would take the string to end at another quote
            // than psql does.
            state = e ? State::escaped_quote : State::quote;
            statement += ' ';
          } else if (c == '"') {
            state = State::identifier;
            // A quoted name leaves a neutral word behind, whatever it holds. COPY public."program"
            // (id) FROM stdin; becomes copy, public, x, id, from, stdin: it is not taken for a
            // PROGRAM, and its last two words still announce data.
            statement += " x ";
          } else if (c == '$') {
            // A tag runs to the next dollar sign and may be empty: "$$" gives the tag "$$", and
            // "$_$" gives "$_$". If another kind of character stands between the two signs, or no
            // second sign follows, this is no opening tag and the scan goes on in plain text.
            size_t end = line.find('$', i + 1);
            bool tag = end != std::string::npos;
            for (size_t k = i + 1; tag && k < end; ++k) {
              tag = std::isalnum(static_cast<unsigned char>(line[k])) || line[k] == '_';
            }
            if (tag) {
              dollar_tag = line.substr(i, end - i + 1);
              i = end;
              state = State::dollar;
            }
          } else if (c == '\\') {
            const std::vector<std::string> command = words_of(line.substr(i + 1));
            const bool allowed = line.find_first_not_of(" \t") == i && !command.empty() &&
                                 line[i + 1] != ' ' &&
                                 (command[0] == "restrict" || command[0] == "unrestrict");
            if (!allowed) return line;
            // The rest of the line belongs to the backslash command and is not SQL.
            i = line.size();
          } else if (c == ';') {
            const std::vector<std::string> words = words_of(statement);
            if (!words.empty() && words[0] == "copy") {
              if (std::find(words.begin(), words.end(), "program") != words.end()) return line;
              // The data starts on the line after the statement, so this is only noted here. The
              // state changes once the rest of the current line has been scanned.
              copy_from_stdin_pending =
                  words.size() >= 2 && words[words.size() - 2] == "from" && words.back() == "stdin";
            }
            statement.clear();
          } else {
            statement += c;
          }
          break;
      }
    }
    // Stands for the line break that getline removed. Without it, the last word of one line and
    // the first of the next would run together, and "COPY t FROM" followed by "stdin;" would not
    // be recognised.
    statement += '\n';
    if (copy_from_stdin_pending) {
      copy_from_stdin_pending = false;
      state = State::copy_data;
    }
  }
  if (in.bad()) throw std::runtime_error("could not read " + pg_dump_path);
  // A COPY ... PROGRAM left without its semicolon still runs at the end of the script.
  const std::vector<std::string> words = words_of(statement);
  if (!words.empty() && words[0] == "copy" &&
      std::find(words.begin(), words.end(), "program") != words.end()) {
    // The statement may be spread over several lines, so a fixed text is returned in place of one
    // line.
    return std::string("COPY ... PROGRAM");
  }
  return std::nullopt;
}

// Keeps the bare reason beside the full message. Callers pass the reason without a final full
// stop, since it is added here: "... is empty" becomes "Restore aborted before changing anything:
// ... is empty."
DatabaseRefused::DatabaseRefused(const std::string& reason)
    : BackupError(std::string(kAborted) + reason + "."), reason_(reason) {}

std::optional<BackupDatabase> read_backup_database(const std::string& extract_dir,
                                                   const std::string& live_db_user) {
  // The PostgreSQL dump takes precedence: when it exists, the SQLite file is not looked at, even
  // if the dump is then refused. Nothing is returned only when neither member exists.
  BackupDatabase found{extract_dir + "/" + POSTGRES_DUMP_MEMBER, POSTGRES_DUMP_MEMBER, true};
  if (!exists(found.path)) {
    found = {extract_dir + "/" + SQLITE_DB_MEMBER, SQLITE_DB_MEMBER, false};
    if (!exists(found.path)) return std::nullopt;
  }
  const std::string named = std::string("the backup's database ") + found.member;
  struct stat st {};
  if (::lstat(found.path.c_str(), &st) != 0) throw DatabaseRefused(named + " cannot be read");
  if (S_ISDIR(st.st_mode)) throw DatabaseRefused(named + " is a folder, not a file");
  if (S_ISLNK(st.st_mode)) throw DatabaseRefused(named + " is a symbolic link, not a file");
  if (!S_ISREG(st.st_mode)) throw DatabaseRefused(named + " is not a regular file");
  // A second name for the same file means that what the staging writes into an SQLite file while
  // aligning its schema would also change it under that other name.
  if (st.st_nlink > 1) throw DatabaseRefused(named + " is a hard link, not a file of its own");
  // SQLite opens a file of zero bytes as a valid database without tables, so this is caught here,
  // where the message can name the real cause.
  if (st.st_size == 0) throw DatabaseRefused(named + " is empty");
  if (found.pg_dump) {
    // An empty live user stands for a panel that does not run on PostgreSQL. This comes before the
    // scan, so a dump that could not be loaded anyway is not read through.
    if (live_db_user.empty() || !proc::on_path("psql")) {
      throw DatabaseRefused(
          "this backup comes from a PostgreSQL panel, but this server is not running the panel "
          "on PostgreSQL");
    }
    if (std::optional<std::string> line = dump_foreign_command(found.path)) {
      log::error("Restore: refused the backup's database dump at: {}", pytext::head(*line, 200));
      throw DatabaseRefused(
          "the backup's database dump holds commands that a plain dump does not contain");
    }
    return found;
  }
  std::int64_t user_tables = 0;
  try {
    db::Options options;
    options.sqlite_path = found.path;
    db::Database file(options);
    db::UnitOfWork read(file);
    // SQLite can open a file without reading it. The query makes it read the content, so a file in
    // another format fails inside this try.
    std::vector<db::Row> rows =
        db::query(read, "SELECT count(*) FROM sqlite_master WHERE name = 'user'");
    if (!rows.empty() && rows.front().values.front()) {
      user_tables = std::stoll(*rows.front().values.front());
    }
  } catch (const std::exception& e) {
    std::string said = first_error_line(e.what(), 200);
    // Drops the name of the SQLite call: "sqlite3_step: file is not a database" is shown as "file
    // is not a database".
    if (said.rfind("sqlite3_", 0) == 0 && said.find(": ") != std::string::npos) {
      said = said.substr(said.find(": ") + 2);
    }
    throw DatabaseRefused(named + " does not open as a SQLite database (" + said + ")");
  }
  if (user_tables == 0) {
    throw DatabaseRefused(named + " is not the panel's database: it holds no user table");
  }
  return found;
}

namespace {

// `prefix`: the staging database's name before its hex digits. The live user's password is not
// used: nothing of the staging runs as that user.
std::shared_ptr<PreparedStaging> prepare_named_staging(const std::string& extract_dir,
                                                       const std::string& live_db_user,
                                                       const std::string& prefix) {
  // A null result means that the backup holds no database, which is different from one that is
  // refused: that throws. This runs before the try because nothing has been made yet that would
  // need disposing.
  const std::optional<BackupDatabase> found = read_backup_database(extract_dir, live_db_user);
  if (!found) return nullptr;
  const bool has_dump = found->pg_dump;
  const std::string& dump_path = found->path;

  // Made before the try and filled step by step, so each handler below can pass whatever exists so
  // far to dispose_staging.
  auto prepared = std::make_shared<PreparedStaging>();
  prepared->pg_dump = has_dump;
  try {
    if (has_dump) {
      // What earlier preparations of this process could not drop goes first. (Leftovers of a
      // process that stopped go at the next start: a preparation never drops another's.)
      retry_staging_drops();
      const StagingRole role{claim_staging_name(prefix), crypto::token_hex(24)};
      // Recorded before the database is created, so the name is already known to the handlers if
      // the creation or the load fails halfway.
      prepared->db_name = role.name;
      create_staging_database(role.name, role.password);
      load_dump_as_data(dump_path, role);
      db::Options options;
      options.engine = db::Engine::postgres;
      options.pool_size = 5;
      options.max_overflow = 5;
      options.pg.host = "localhost";
      options.pg.user = role.name;
      options.pg.password = role.password;
      options.pg.dbname = role.name;
      prepared->engine = std::make_shared<db::Database>(options);
    } else {
      db::Options options;
      // The extracted file itself is the staging, not a copy, so extract_dir must stay in place
      // for as long as this engine is used.
      options.sqlite_path = found->path;
      prepared->engine = std::make_shared<db::Database>(options);
    }

    // A table without what the merge tells its rows apart by is no table of the panel's: the
    // alignment would add those columns empty.
    if (std::vector<std::string> lacking = staged_tables_lacking_keys(*prepared->engine);
        !lacking.empty()) {
      std::string listed;
      // Names at most three, so five entries a to e read "a; b; c".
      for (size_t i = 0; i < lacking.size() && i < 3; ++i) listed += (i ? "; " : "") + lacking[i];
      throw DatabaseRefused("the backup's database " + found->member +
                            " is not the panel's database: its table " + listed);
    }
    // Must come before the checks below: a backup of an older panel lacks newer columns and tables
    // until this has added them.
    prepared->report = align_staging_schema(*prepared->engine);
    const size_t columns = prepared->report["columns_added"].size();
    const size_t tables = prepared->report["tables_created"].size();
    if (columns > 0 || tables > 0) {
      log::info(
          "Restore: backup comes from an older panel version; brought its database up to date "
          "({} column(s), {} table(s) added)",
          columns, tables);
    }
    std::vector<std::string> problems = verify_staging(*prepared->engine);
    // Then every row the merge will read, as it reads them (within the read's bound).
    if (problems.empty()) problems = read_staged_tables(*prepared->engine);
    if (!problems.empty()) {
      std::string listed;
      for (size_t i = 0; i < problems.size() && i < 3; ++i) {
        listed += (i ? "; " : "") + problems[i];
      }
      throw BackupError(std::string(kAborted) + "the backup's database could not be read (" +
                        listed + ")");
    }
    // Then every value the merge will take, against its column's kind and the panel's rules.
    if (StagedValueProblems values = check_staged_values(*prepared->engine); !values.empty()) {
      throw BackupError(std::string(kAborted) + values.reason() + ".");
    }
    // Catches a load that psql reported as successful but that left the user table empty. A dump
    // without user rows passes, and an SQLite file is skipped because nothing was loaded from it.
    if (has_dump && dump_has_user_rows(dump_path)) {
      db::UnitOfWork count(*prepared->engine);
      std::vector<db::Row> rows = db::query(count, "SELECT count(*) FROM \"user\"");
      const int64_t users = rows.empty()                  ? 0
                            : rows.front().values.front() ? std::stoll(*rows.front().values.front())
                                                          : 0;
      if (users == 0) {
        throw BackupError(std::string(kAborted) +
                          "the backup contains users, but they could not be loaded into the "
                          "staging database");
      }
    }
  } catch (const StagingUnreachable&) {
    // The load has already worded this as an unreachable server. Without a handler of its own it
    // would reach the next one, which could wrap the message a second time.
    dispose_staging(prepared);
    throw;
  } catch (const std::exception& e) {
    dispose_staging(prepared);
    // The server can also go away after the load, during the alignment or the reads. Such an error
    // becomes the same type that the load throws, so callers tell an outage from a bad backup by
    // type alone.
    if (db::is_outage(e)) {
      throw StagingUnreachable(std::string(kAborted) + "the database server cannot be reached (" +
                               first_error_line(e.what(), 200) + ")");
    }
    throw;
  } catch (...) {
    dispose_staging(prepared);
    throw;
  }
  return prepared;
}

}  // namespace

std::shared_ptr<PreparedStaging> prepare_staging(const std::string& extract_dir,
                                                 const std::string& live_db_user,
                                                 const std::string& live_db_pass) {
  (void)live_db_pass;
  // The prefix is the only difference from prepare_check_staging, and it matters only for a dump:
  // an SQLite staging claims no name.
  return prepare_named_staging(extract_dir, live_db_user, STAGING_PREFIX);
}

std::shared_ptr<PreparedStaging> prepare_check_staging(const std::string& extract_dir,
                                                       const std::string& live_db_user,
                                                       const std::string& live_db_pass) {
  (void)live_db_pass;
  return prepare_named_staging(extract_dir, live_db_user, CHECK_STAGING_PREFIX);
}

StagingSteps default_staging_steps() {
  // A staging that prepare returns is the caller's to dispose of. When prepare throws, it has
  // already called dispose_staging itself.
  return {
      .prepare = prepare_staging, .dispose = dispose_staging, .note_failure = note_staging_failure};
}

}  // namespace tarvo::backup
