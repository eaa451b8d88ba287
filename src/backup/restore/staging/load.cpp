// A backup's dump loaded into the restore's SQLite staging file as data, never as commands.
#include "backup/restore/staging/load.hpp"

#include <soci/soci.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <system_error>

#include "backup/restore/staging.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/schema_upkeep.hpp"
#include "db/bulk_load.hpp"
#include "db/model.hpp"
#include "http/spool.hpp"

namespace tarvo::backup {

namespace {

constexpr const char* kAborted = "Restore aborted before changing anything: ";
// 16 MiB, asked for on top of the dump's share so that even an empty or tiny dump needs some room.
constexpr uint64_t kRoomFloor = 16ull << 20;

// Takes the text only when all of it is one number: "12a" stops before the end, and a value past
// 64 bits gives a range error, so both are refused.
bool whole_number(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// from_chars also reads "NaN" and "Infinity", which PostgreSQL can write. The isfinite test
// refuses them, so staged_value() keeps them as text.
bool real_number(std::string_view text, double& out) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// A time with a zone as PostgreSQL writes it ("2026-01-01 10:00:01.25+03:30", "...+00"), in UTC.
std::optional<timeutil::DateTime> utc_of(std::string_view text) {
  const size_t sign = text.find_last_of("+-");
  // The date's own dashes stand at positions 4 and 7, and the time starts at 11. A last sign
  // before that is therefore no zone, and the text is read as it stands.
  if (sign == std::string_view::npos || sign < 11) return timeutil::parse_db_text(text);
  const std::string_view zone = text.substr(sign + 1);
  int parts[3] = {0, 0, 0};
  size_t part = 0;
  size_t at = 0;
  // Reads up to three two-digit groups parted by colons, so "03:30" fills parts with 3, 30 and 0,
  // and "00" fills the first alone.
  while (at < zone.size() && part < 3) {
    if (at + 2 > zone.size() || zone[at] < '0' || zone[at] > '9' || zone[at + 1] < '0' ||
        zone[at + 1] > '9') {
      return std::nullopt;
    }
    parts[part++] = (zone[at] - '0') * 10 + (zone[at + 1] - '0');
    at += 2;
    if (at < zone.size() && zone[at++] != ':') return std::nullopt;
  }
  if (part == 0 || at != zone.size() || parts[0] > 15 || parts[1] > 59 || parts[2] > 59) {
    return std::nullopt;
  }
  std::optional<timeutil::DateTime> local = timeutil::parse_db_text(text.substr(0, sign));
  if (!local) return std::nullopt;
  // A zone ahead of UTC is taken off, one behind is added. For "10:00:01.25+03:30" the offset is
  // 12600 seconds, which gives 06:30:01.25 in UTC.
  const double offset = parts[0] * 3600.0 + parts[1] * 60.0 + parts[2];
  return timeutil::add_seconds(*local, text[sign] == '+' ? -offset : offset);
}

std::uint64_t free_bytes_of(const std::string& folder) {
  struct statvfs st {};
  // The largest value lets the check before the load pass, so a folder that cannot be measured
  // does not stop a restore by itself.
  if (::statvfs(folder.c_str(), &st) != 0) return UINT64_MAX;  // not measurable: the load tells
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::function<std::uint64_t(const std::string&)>& free_bytes_function() {
  static std::function<std::uint64_t(const std::string&)> measure;
  return measure;
}

std::uint64_t free_bytes(const std::string& folder) {
  // An empty function means the real measurement. One set through
  // set_staging_free_bytes_function() replaces it for every check here.
  return free_bytes_function() ? free_bytes_function()(folder) : free_bytes_of(folder);
}

std::string mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

[[noreturn]] void no_room(std::uint64_t needed) {
  throw http::DiskFull(ENOSPC,
                       std::string(kAborted) +
                           "the disk is full: staging the backup's database needs at least " +
                           mib(needed) + " of free space in the restore's work folder",
                       needed);
}

// An error of SQLite that tells a full file system.
bool full_disk_error(const std::string& text, const std::string& folder, std::uint64_t needed) {
  if (text.find("database or disk is full") != std::string::npos) return true;
  // SQLite uses this text for other disk faults too, so it counts as a full disk only when the
  // folder also has less room than the staging needs.
  return text.find("disk I/O error") != std::string::npos && free_bytes(folder) < needed;
}

// The table of the panel's schema with only the columns a COPY has (and the constraints and
// indexes those columns make up).
db::Table staged_shape(const db::Table& table, const std::vector<std::string>& present) {
  // A constraint or index stays only when all its columns are present, since SQLite could not
  // create one that names a missing column.
  auto has = [&](const std::string& name) {
    return std::find(present.begin(), present.end(), name) != present.end();
  };
  auto all = [&](const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), has);
  };
  db::Table shape = table;
  std::erase_if(shape.columns, [&](const db::Column& c) { return !has(c.name); });
  std::erase_if(shape.unique_constraints,
                [&](const db::UniqueConstraint& u) { return !all(u.columns); });
  std::erase_if(shape.indexes, [&](const db::Index& i) { return !all(i.columns); });
  // The key is dropped whole, not cut down: a key of (a, b) reduced to a alone would refuse rows
  // that differ only in b.
  if (!all(shape.composite_key)) shape.composite_key.clear();
  return shape;
}

// The name of a dump's sequence without its quotes and the public schema's name.
std::string plain_sequence_name(std::string_view name) {
  // Quotes go first so that the prefix test sees one spelling: public."user_id_seq" and
  // "public"."user_id_seq" both become user_id_seq.
  std::string plain;
  for (char c : name) {
    if (c != '"') plain += c;
  }
  if (plain.starts_with("public.")) plain.erase(0, 7);
  return plain;
}

// The id column that a sequence of the panel's schema numbers ("<table>_id_seq", as a serial
// column's sequence is named), or nothing.
const db::Column* numbered_column(const std::string& plain, std::string& table_name) {
  // "user_id_seq" leads to the table "user". The table's name is handed out only with a column
  // found, so on nullptr the caller's string is unchanged.
  static constexpr std::string_view kSuffix = "_id_seq";
  if (!plain.ends_with(kSuffix)) return nullptr;
  const std::string table = plain.substr(0, plain.size() - kSuffix.size());
  for (const db::Table* declared : core::all_tables()) {
    if (declared->name != table) continue;
    for (const db::Column& column : declared->columns) {
      if (column.primary_key && column.name == "id") {
        table_name = table;
        return &column;
      }
    }
  }
  return nullptr;
}

// The most an id of the column's kind holds: a 32-bit SERIAL, a 64-bit BIGSERIAL.
int64_t most_of(const db::Column& column) {
  return column.type == db::ColumnType::big_integer ? INT64_MAX : INT32_MAX;
}

// Receives the dump's parts from read_dump_file() and writes them through one unit of work. copy()
// sets up the column mapping and the bulk load that row() and copy_end() then use, so those two
// may follow only a copy() that returned true. The counts and the accepted sequences gather in
// result, which the caller takes at the end.
class Loader : public DumpVisitor {
 public:
  Loader(db::UnitOfWork& uow, std::string folder, std::uint64_t needed)
      : uow_(uow), folder_(std::move(folder)), needed_(needed) {
    for (const db::Table* table : core::all_tables()) known_[table->name] = table;
  }

  bool copy(const DumpCopy& copy) override {
    auto known = known_.find(copy.table);
    if (known == known_.end()) return false;  // a table this panel does not have
    table_name_ = copy.table;
    copy_line_ = copy.line;
    // positions_, types_ and the columns list run in step, one entry for each column kept. A COPY
    // of (id, old, name), where the panel has no "old", gives positions_ 0 and 2.
    positions_.clear();
    std::vector<std::string> columns;
    types_.clear();
    for (size_t i = 0; i < copy.columns.size(); ++i) {
      const auto& declared = known->second->columns;
      auto column = std::find_if(declared.begin(), declared.end(),
                                 [&](const db::Column& c) { return c.name == copy.columns[i]; });
      if (column == declared.end()) continue;  // a column this panel does not have
      positions_.push_back(i);
      columns.push_back(column->name);
      types_.push_back(column->type);
    }
    auto made = made_.find(copy.table);
    // The first COPY of a table settles its shape. A later COPY of the same table loads into the
    // table already made.
    if (made == made_.end()) {
      shapes_.push_back(staged_shape(*known->second, columns));
      // A table of the panel's name without one column of the panel's is still made (of the
      // COPY's first column, as text, left empty): the keys' check then names what it lacks.
      if (shapes_.back().columns.empty() && !copy.columns.empty()) {
        shapes_.back().columns.push_back(
            {.name = copy.columns.front(), .type = db::ColumnType::text});
      }
      guarded(copy.line, [&] {
        db::create_table(uow_.write_sql(), db::Engine::sqlite, shapes_.back());
        uow_.mark_written();
      });
      made = made_.emplace(copy.table, &shapes_.back()).first;
    }
    // None of the COPY's columns is the panel's, so there is nothing to load. The table made above
    // stays, empty.
    if (columns.empty()) return false;
    guarded(copy.line, [&] { load_.emplace(uow_, *made->second, columns); });
    values_.assign(columns.size(), db::Value{});
    return true;
  }

  void row(const std::vector<std::optional<std::string>>& fields, size_t line) override {
    // Picks the kept fields by their place in the COPY, so a row must bring at least as many
    // fields as the highest position. values_ is filled anew in place for each row.
    for (size_t i = 0; i < positions_.size(); ++i) {
      values_[i] = staged_value(fields[positions_[i]], types_[i]);
    }
    guarded(line, [&] { load_->add(values_); });
    ++result.rows;
    if (table_name_ == "user") ++result.user_rows;
  }

  void copy_end() override {
    // No single row belongs to this step, so an error here is told at the line of the COPY.
    guarded(copy_line_, [&] { load_->finish(); });
    load_.reset();
  }

  void sequence(const DumpSequence& sequence) override {
    // Checked while the dump is still being read, so a number that its id column cannot hold ends
    // the restore before the live data change.
    if (std::optional<std::string> refusal = dump_sequence_refusal(sequence)) {
      log::warning("Restore: refused the backup's database dump: {}", *refusal);
      throw BackupError(std::string(kAborted) + *refusal);
    }
    result.sequences.push_back(sequence);
  }

  // Runs a step of the load: a full disk is a DiskFull, another refusal names the row's line.
  template <class F>
  void guarded(size_t line, F&& step) {
    try {
      step();
    } catch (const http::DiskFull&) {
      // Passed on as it is. The handler below would catch it too and turn it into a refused row,
      // and the operator would lose the message about space.
      throw;
    } catch (const std::exception& e) {
      const std::string text = e.what();
      if (full_disk_error(text, folder_, needed_)) no_room(needed_);
      const std::string said = first_error_line(text, 200);
      if (line == 0) {
        log::warning("Restore: the staging file could not be written: {}", log::shown(said));
        throw BackupError(std::string(kAborted) +
                          "the backup's database could not be staged in the work folder (" + said +
                          ")");
      }
      log::warning("Restore: a row of the backup's database dump was refused at line {}: {}", line,
                   log::shown(said));
      throw BackupError(std::string(kAborted) + "the backup's database dump has a row that the " +
                        "panel's schema refuses, at line " + std::to_string(line) + " (table " +
                        table_name_ + ": " + said + ")");
    }
  }

  StagingLoad result;

 private:
  db::UnitOfWork& uow_;
  std::string folder_;
  std::uint64_t needed_;
  std::map<std::string, const db::Table*> known_;
  // A deque because made_ holds pointers to its elements: adding at the end of a deque leaves
  // those in place, where a vector could move them.
  std::deque<db::Table> shapes_;
  std::map<std::string, const db::Table*> made_;
  std::string table_name_;
  size_t copy_line_ = 0;
  std::vector<size_t> positions_;
  std::vector<db::ColumnType> types_;
  std::vector<db::Value> values_;
  std::optional<db::BulkLoad> load_;
};

// Zero means no limit. Each load reads it once, so a change does not reach a load already past
// that point.
std::atomic<int64_t> g_page_limit{0};

}  // namespace

void set_staging_page_limit(int64_t pages) {
  g_page_limit = pages;
}

void set_staging_free_bytes_function(std::function<std::uint64_t(const std::string&)> measure) {
  free_bytes_function() = std::move(measure);
}

db::Value staged_value(const std::optional<std::string>& field, db::ColumnType type) {
  // A null field stays null whatever the column's type. An empty string is not null and goes
  // through the switch.
  if (!field) return std::monostate{};
  const std::string& text = *field;
  // Text that does not fit its type is not refused here: it leaves the switch and is returned as
  // text. "t" in a boolean column becomes 1, while "12x" in an integer column stays "12x".
  switch (type) {
    case db::ColumnType::boolean:
      if (text == "t") return int64_t{1};
      if (text == "f") return int64_t{0};
      break;
    case db::ColumnType::integer:
    case db::ColumnType::big_integer: {
      int64_t n = 0;
      if (whole_number(text, n)) return n;
      break;
    }
    case db::ColumnType::floating:
    case db::ColumnType::numeric: {
      double d = 0;
      if (real_number(text, d)) return d;
      break;
    }
    case db::ColumnType::datetime:
      if (std::optional<timeutil::DateTime> dt = timeutil::parse_db_text(text)) return *dt;
      break;
    case db::ColumnType::datetime_tz:
      if (std::optional<timeutil::DateTime> dt = utc_of(text)) return *dt;
      break;
    default:
      break;
  }
  return text;
}

std::optional<int64_t> next_sequence_value(const DumpSequence& sequence, int64_t most) {
  // A called sequence has already handed out its value, so 41 called gives 42 and 41 not called
  // gives 41. The test comes before the addition, which would overflow at INT64_MAX.
  if (sequence.is_called) {
    if (sequence.value >= most) return std::nullopt;
    return sequence.value + 1;
  }
  if (sequence.value > most) return std::nullopt;
  return sequence.value;
}

std::optional<std::string> dump_sequence_refusal(const DumpSequence& sequence) {
  std::string table;
  const db::Column* column = numbered_column(plain_sequence_name(sequence.name), table);
  // A sequence that numbers no id column of the panel's has the 64-bit limit. For a 32-bit id,
  // 2147483647 is refused when called, as the next would be one too many, and accepted when not.
  const int64_t most = column ? most_of(*column) : INT64_MAX;
  if (next_sequence_value(sequence, most)) return std::nullopt;
  std::string said = "the backup's database dump sets the sequence " +
                     log::shown(pytext::head(pytext::decode_replace(sequence.name), 80)) + " to " +
                     std::to_string(sequence.value);
  if (sequence.line > 0) said += " at line " + std::to_string(sequence.line);
  said += ", past ";
  said += column ? "the ids its column " + table + ".id holds" : "what a sequence hands out";
  return said + " (at most " + std::to_string(most) + ")";
}

uint64_t staging_room_needed(uint64_t dump_bytes) {
  // A 10 MiB dump asks for 36 MiB: twice its size and the floor.
  return 2 * dump_bytes + kRoomFloor;
}

void throw_if_staging_disk_full(const std::exception& error, db::Database& staging) {
  if (staging.engine() != db::Engine::sqlite) return;
  const std::string& file = staging.options().sqlite_path;
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(file, ec);
  // The staging file's own size stands in for the dump's here. If it cannot be read, the floor
  // alone is asked for.
  const std::uint64_t needed = staging_room_needed(ec ? 0 : size);
  const std::string folder = std::filesystem::path(file).parent_path().string();
  // Any other error makes this return normally, so the caller still has its own error to deal
  // with.
  if (full_disk_error(error.what(), folder, needed)) no_room(needed);
}

void raise_live_sequences(db::Database& live, const std::vector<DumpSequence>& sequences) {
  if (live.engine() != db::Engine::postgres || sequences.empty()) return;
  for (const db::Table* table : core::all_tables()) {
    if (std::none_of(table->columns.begin(), table->columns.end(),
                     [](const db::Column& c) { return c.primary_key && c.name == "id"; })) {
      continue;
    }
    try {
      // Each table has its own unit of work, so a sequence that fails is logged without undoing
      // those already committed or stopping the ones that follow.
      db::UnitOfWork uow(live);
      // PostgreSQL parses the first argument as an identifier, hence the quoting, but takes the
      // column's name literally. The answer is null when no sequence belongs to the column, and
      // the table is passed over.
      std::vector<db::Row> rows = db::query(uow, "SELECT pg_get_serial_sequence(:t, 'id')",
                                            {{"t", "public." + db::quote_identifier(table->name)}});
      if (rows.empty() || !rows.front().values.front()) continue;
      const std::string sequence = *rows.front().values.front();
      // The dump names it as pg_dump quotes it, the catalog as the server does: both plain
      // for the panel's names.
      const std::string plain = plain_sequence_name(sequence);
      auto dumped = std::find_if(sequences.begin(), sequences.end(), [&](const DumpSequence& s) {
        return plain_sequence_name(s.name) == plain;
      });
      if (dumped == sequences.end()) continue;
      // Within what the table's id column holds (the check refused a dump past it).
      const auto id =
          std::find_if(table->columns.begin(), table->columns.end(),
                       [](const db::Column& c) { return c.primary_key && c.name == "id"; });
      const std::optional<int64_t> next = next_sequence_value(*dumped, most_of(*id));
      if (!next) continue;
      // Only ever raises the number. If the live sequence would next give 50 and the dump says 42,
      // the WHERE leaves no row and setval does not run; if it would give 30, it is set to 42. The
      // false makes 42 itself the next id. The sequence's name is joined into the text because
      // FROM takes no bound parameter.
      db::query(uow,
                "SELECT setval(:s, :n, false) FROM (SELECT CASE WHEN is_called THEN last_value + 1 "
                "ELSE last_value END AS next FROM " +
                    sequence + ") AS s WHERE s.next < :n",
                {{"s", sequence}, {"n", *next}});
      uow.mark_written();
      uow.commit();
    } catch (const std::exception& e) {
      log::warning("Restore: the sequence of {} could not be set as the backup's dump says: {}",
                   table->name, e.what());
    }
  }
}

StagingLoad load_dump_into_staging(const std::string& dump_path, const std::string& staging_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::uint64_t dump_bytes = fs::file_size(dump_path, ec);
  const std::uint64_t needed = staging_room_needed(ec ? 0 : dump_bytes);
  const std::string folder = fs::path(staging_path).parent_path().string();
  // Whatever stands at the file's path (a member of the archive of that name) goes first.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    fs::remove_all(staging_path + suffix, ec);
  // Measured after the removal, so the space that a file standing there took counts as free.
  if (free_bytes(folder) < needed) no_room(needed);

  db::Options options;
  options.sqlite_path = staging_path;
  options.watched_tables = {};
  options.sqlite_idle = 1;
  db::Database staging(options);
  db::UnitOfWork uow(staging);
  Loader loader(uow, folder, needed);
  // A file made afresh and removed again when the load fails needs no journal: the disk holds
  // the file alone (no write-ahead log of the same size beside it until the checkpoint).
  loader.guarded(0, [&] {
    // Without a journal SQLite cannot roll back, so a load that throws leaves a file fit only for
    // removal. That is left to the holder of the path, as nothing here removes it on failure.
    uow.raw() << "PRAGMA journal_mode = OFF";
    uow.raw() << "PRAGMA synchronous = OFF";
  });
  if (const int64_t pages = g_page_limit.load(); pages > 0) {
    // Past this many pages SQLite reports "database or disk is full", which guarded() turns into a
    // DiskFull as it would for a disk really full.
    uow.raw() << "PRAGMA max_page_count = " + std::to_string(pages);
  }
  loader.guarded(0, [&] { uow.begin_write(); });
  read_dump_file(dump_path, loader);
  // Pages still in memory may reach the disk only now, so the commit can also meet a full disk and
  // needs the same guard.
  loader.guarded(0, [&] { uow.commit(); });
  return std::move(loader.result);
}

}  // namespace tarvo::backup
