/*
 * Gathers the state of the process, its connection pool, the ends of both logs and PostgreSQL's
 * activity and locks into one JSON payload, and keeps such payloads as rows of debug_snapshot.
 * collect_diagnostics builds the payload, store_snapshot writes it, and the readers turn rows back
 * into StoredSnapshot values, which snapshot_summary reduces to counts. A part that cannot be
 * collected leaves an error text in the payload instead of ending the collection. The functions
 * that change rows commit the caller's unit of work themselves, and a failed PostgreSQL query
 * rolls it back, so no unrelated writes should be pending in it.
 */
#include "maintenance/diag_snapshots.hpp"

#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "core/model/stored_json.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "maintenance/diag_logging.hpp"

namespace tarvo::maintenance {
namespace {

using pyjson::Json;

std::string runtime_version() {
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
}

std::string platform_text() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + "-" + u.release + "-" + u.machine + "-with-glibc" +
         gnu_get_libc_version();
}

// Checked out is open minus idle. On PostgreSQL the overflow is open minus the pool size and stays
// negative until the pool has filled: size 5 with 3 open and 1 idle gives an overflow of -2 and 2
// checked out.
std::string pool_status(db::Database& database) {
  const db::Options& o = database.options();
  auto open = static_cast<int64_t>(database.open_connections());
  auto idle = static_cast<int64_t>(database.idle_connections());
  if (!database.is_postgres()) {
    return "SQLite, kept between uses (up to " + std::to_string(o.sqlite_idle) + ", closed after " +
           fmt::format("{:g}", o.sqlite_idle_close) +
           " s unused)  Connections in pool: " + std::to_string(idle) +
           " Current Checked out connections: " + std::to_string(open - idle);
  }
  return "Pool size: " + std::to_string(o.pool_size) +
         "  Connections in pool: " + std::to_string(idle) +
         " Current Overflow: " + std::to_string(open - static_cast<int64_t>(o.pool_size)) +
         " Current Checked out connections: " + std::to_string(open - idle);
}

// A NULL column stays null in the JSON, apart from an empty text.
Json text_or_null(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json int_of(const db::Row& row, const char* name) {
  auto v = row.integer(name);
  return v ? Json(*v) : Json(nullptr);
}

// The columns of a connection row that both activity lists show, in their order.
Json connection_entry(const db::Row& row, bool with_xact_age) {
  Json e = Json::object();
  e["pid"] = int_of(row, "pid");
  e["usename"] = text_or_null(row["usename"]);
  e["application_name"] = row["application_name"].value_or("");
  e["client_addr"] = text_or_null(row["client_addr"]);
  // xact_us is in the row only when connection_select was given the same flag, so both must be
  // called with one value.
  if (with_xact_age) e["xact_age"] = timedelta_text(row.integer("xact_us").value_or(0));
  e["query_age"] = timedelta_text(row.integer("query_us").value_or(0));
  e["wait_event_type"] = text_or_null(row["wait_event_type"]);
  e["wait_event"] = text_or_null(row["wait_event"]);
  e["query"] = snapshot_query_text(row["query"].value_or(""));
  return e;
}

// An age in whole microseconds, which timedelta_text takes. clock_timestamp() moves on within a
// transaction, where now() would stand still. GREATEST turns a negative age into 0, and a NULL
// start as well, since PostgreSQL's GREATEST skips NULL arguments.
constexpr const char* kAge =
    "CAST(ROUND(EXTRACT(EPOCH FROM GREATEST(clock_timestamp() - {}, interval '0')) * 1000000) "
    "AS BIGINT)";

std::string age_of(const char* column) {
  return fmt::format(fmt::runtime(kAge), column);
}

// The text ends inside the WHERE clause, after a space, so what the caller appends has to begin
// with AND, ORDER BY or the like.
std::string connection_select(bool with_xact_age) {
  return std::string("SELECT pid, usename, application_name, host(client_addr) AS client_addr, ") +
         (with_xact_age ? age_of("xact_start") + " AS xact_us, " : "") + age_of("query_start") +
         " AS query_us, wait_event_type, wait_event, query FROM pg_stat_activity "
         "WHERE datname = current_database() ";
}

// The connections of the current database that `where` selects, as activity entries.
Json connection_list(db::UnitOfWork& uow, bool with_xact_age, const std::string& where) {
  Json out = Json::array();
  for (const db::Row& r : db::query(uow, connection_select(with_xact_age) + where)) {
    out.push_back(connection_entry(r, with_xact_age));
  }
  return out;
}

// Fills the sections in turn, so a failure in a later query keeps what earlier ones stored: when
// the lock query fails, the three activity lists remain beside the error.
void collect_postgres(db::UnitOfWork& uow, Json& payload) {
  Json& pg = payload["postgres"];
  try {
    Json summary = Json::array();
    for (const db::Row& r :
         db::query(uow,
                   "SELECT state, wait_event_type, wait_event, COUNT(*) AS count "
                   "FROM pg_stat_activity WHERE datname = current_database() "
                   "GROUP BY state, wait_event_type, wait_event "
                   "ORDER BY COUNT(*) DESC")) {
      summary.push_back({{"state", text_or_null(r["state"])},
                         {"wait_event_type", text_or_null(r["wait_event_type"])},
                         {"wait_event", text_or_null(r["wait_event"])},
                         {"count", int_of(r, "count")}});
    }
    pg["activity_summary"] = std::move(summary);

    // Oldest first, so the limit cuts the youngest transactions. The count later taken from this
    // list therefore never exceeds 30, however many connections are idle.
    pg["idle_in_tx"] =
        connection_list(uow, true,
                        "AND state = 'idle in transaction' AND xact_start IS NOT NULL "
                        "AND xact_start < clock_timestamp() - interval '10 seconds' "
                        "ORDER BY xact_start ASC LIMIT 30");
    // The three patterns leave out statements that read the statistics views or the snapshot
    // table, so the diagnostics do not report themselves.
    pg["active_long_queries"] =
        connection_list(uow, false,
                        "AND state = 'active' AND query_start IS NOT NULL "
                        "AND query_start < clock_timestamp() - interval '10 seconds' "
                        "AND query NOT ILIKE '%pg_stat_activity%' "
                        "AND query NOT ILIKE '%pg_locks%' "
                        "AND query NOT ILIKE '%debug_snapshot%' "
                        "ORDER BY query_start ASC LIMIT 30");

    // Unlike the activity queries this one has no database condition: pg_locks covers the whole
    // server. The cast lets granted be read as an integer and turned back into a boolean below.
    Json locks = Json::array();
    for (const db::Row& r :
         db::query(uow,
                   "SELECT locktype, mode, CAST(granted AS INTEGER) AS granted, COUNT(*) AS count "
                   "FROM pg_locks GROUP BY locktype, mode, granted ORDER BY COUNT(*) DESC "
                   "LIMIT 80")) {
      locks.push_back({{"locktype", text_or_null(r["locktype"])},
                       {"mode", text_or_null(r["mode"])},
                       {"granted", r.integer("granted").value_or(0) != 0},
                       {"count", int_of(r, "count")}});
    }
    payload["locks"]["locks_summary"] = std::move(locks);
  } catch (const std::exception& e) {
    // On SQLite the PostgreSQL views are not there: the snapshot says so, the log does not.
    pg["error"] = db::shown_error_text(e, /*log_whole=*/uow.database().is_postgres());
    // After a failed statement PostgreSQL refuses further ones until a rollback, and
    // store_snapshot may insert through this same unit of work. The rollback can fail too, for
    // instance on a lost connection; the payload is still returned then.
    try {
      uow.rollback();
    } catch (const std::exception&) {
    }
  }
}

// ASCII white space is settled byte by byte; the first byte of 0x80 or more hands the whole line
// to pytext::strip, which decides about other characters. An empty line is blank.
bool is_blank(std::string_view line) {
  for (unsigned char c : line) {
    if (c >= 0x80) return pytext::strip(line).empty();
    if (!(c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f))) return false;
  }
  return true;
}

// Python str.splitlines() of valid UTF-8, keeping the non-blank lines.
std::vector<std::string_view> non_blank_lines(std::string_view text) {
  // The views point into the given text, which must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  // Moves start and i together past the break, so the next line begins right after it and the
  // break belongs to neither line.
  auto cut = [&](size_t end, size_t next) {
    std::string_view line = text.substr(start, end - start);
    if (!is_blank(line)) out.push_back(line);
    start = i = next;
  };
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      cut(i, i + 1);
    } else if (c == '\r') {
      // A "\r\n" pair is one break.
      cut(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // C2 85 is U+0085 in UTF-8; the branch below takes U+2028 and U+2029, which are E2 80 A8 and
      // E2 80 A9.
      cut(i, i + 2);
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      cut(i, i + 3);
    } else {
      // One byte at a time is enough: the later bytes of a UTF-8 character are 0x80 or more and
      // below 0xC0, so none is taken for a break or a lead byte.
      ++i;
    }
  }
  // The last line may lack a break; a text that ends in one adds nothing here.
  if (start < text.size()) cut(text.size(), text.size());
  return out;
}

// PostgreSQL reads a timestamptz text without an offset in the session's time zone, so UTC is
// spelled out there.
std::string utc_text_for_db(db::UnitOfWork& uow, const timeutil::DateTime& utc) {
  std::string text = timeutil::to_db_text(utc);
  return uow.database().is_postgres() ? text + "+00:00" : text;
}

StoredSnapshot stored(db::UnitOfWork& uow, const core::DebugSnapshot& row) {
  StoredSnapshot s;
  s.id = row.id;
  // Without a creation time both time texts keep their defaults.
  if (row.created_at) {
    s.created_at = timeutil::isoformat(*row.created_at);
    if (uow.database().is_postgres()) s.created_at += "+00:00";
    s.created_compact = timeutil::strftime(*row.created_at, "%Y%m%d_%H%M%S");
  }
  s.source = row.source;
  // A snapshot whose data is not JSON (on SQLite any text can stand there) shows none.
  s.data = core::stored_json({"debug_snapshot", row.id, std::nullopt, "data"}, row.data)
               .value_or(pyjson::Json());
  return s;
}

}  // namespace

// Writes a duration as Python prints a timedelta: 90061000005 gives "1 day, 1:01:01.000005". Hours
// are not padded, the fraction appears only when it is not zero, and a negative value counts as 0,
// "0:00:00".
std::string timedelta_text(int64_t microseconds) {
  if (microseconds < 0) microseconds = 0;
  int64_t days = microseconds / 86400000000LL;
  int64_t rest = microseconds % 86400000000LL;
  int64_t seconds = rest / 1000000, micros = rest % 1000000;
  std::string out;
  if (days > 0) out = std::to_string(days) + (days == 1 ? " day, " : " days, ");
  out += fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (micros != 0) out += fmt::format(".{:06}", micros);
  return out;
}

// Masks first and shortens afterwards, so the cut works on text whose password literals are
// already replaced. In the pattern a doubled quote belongs to the literal, so PASSWORD 'a''b'
// becomes PASSWORD '***'. The closing quote is optional because PostgreSQL itself cuts long
// statements and may do so inside the literal.
std::string snapshot_query_text(const std::string& query) {
  // A role's password may stand in a stored statement; it never reaches a snapshot.
  // Over bytes when the text is not UTF-8: a password is masked whole, whatever bytes it holds.
  constexpr const char* kPassword = R"((PASSWORD\s*)'(?:[^']|'')*'?)";
  static const regex::Regex password(kPassword, regex::IGNORECASE);
  static const regex::Regex password_bytes(kPassword, regex::IGNORECASE | regex::BYTES);
  std::string masked =
      (pytext::is_utf8(query) ? password : password_bytes).sub(query, [](const regex::Match& m) {
        return std::string(m.group(1)) + "'***'";
      });
  size_t end = 0;
  // Counts 300 characters, not bytes, taking each length from the lead byte, so no UTF-8 character
  // is split. In other text a length may point past the end; the min below bounds it.
  for (int chars = 0; end < masked.size() && chars < 300; ++chars) {
    auto c = static_cast<unsigned char>(masked[end]);
    end += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return pytext::strip(std::string_view(masked).substr(0, std::min(end, masked.size())));
}

// Problems come back as a single line of text instead of an exception, so a caller that shows the
// lines shows the reason too.
std::vector<std::string> tail_file(const std::string& path, int64_t n, int64_t approx_bytes) {
  struct stat st {};
  // When stat fails for another reason than a missing file, st stays zeroed, both type checks let
  // it pass, and the open below supplies the error text.
  const bool looked = ::stat(path.c_str(), &st) == 0;
  if (!looked && errno == ENOENT) return {"File not found: " + path};
  try {
    if (S_ISDIR(st.st_mode)) throw std::runtime_error("[Errno 21] Is a directory: '" + path + "'");
    // A FIFO or a device is never opened: its open or read could wait without end.
    if (looked && !S_ISREG(st.st_mode))
      throw std::runtime_error("not a regular file: '" + path + "'");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      throw std::runtime_error("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) +
                               ": '" + path + "'");
    }
    in.seekg(0, std::ios::end);
    int64_t size = in.tellg();
    // The window may begin in the middle of a line, so the first line returned can be a fragment.
    int64_t from = std::max<int64_t>(size - approx_bytes, 0);
    in.seekg(from);
    std::string chunk(static_cast<size_t>(size - from), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The file can shrink between the size check and the read, for example when the log is
    // truncated; the unread rest of the buffer is cut off.
    chunk.resize(static_cast<size_t>(in.gcount()));
    // Holes in a file read as NUL bytes; they are removed before decoding so they do not pad a
    // line.
    std::erase(chunk, '\0');
    std::string text = pytext::decode_replace(chunk);
    std::vector<std::string_view> lines = non_blank_lines(text);
    size_t keep = n > 0 ? std::min<size_t>(lines.size(), static_cast<size_t>(n)) : 0;
    // Copies the views into strings before text, which they point into, goes away.
    return {lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end()};
  } catch (const std::exception& e) {
    return {std::string("Error reading file: ") + e.what()};
  }
}

pyjson::Json collect_diagnostics(db::UnitOfWork& uow) {
  Json payload = Json::object();
  std::string ts = timeutil::isoformat(timeutil::now_utc());
  payload["ts_utc"] = ts + "+00:00";
  payload["app"] = {{"pid", static_cast<int64_t>(::getpid())},
                    {"runtime", runtime_version()},
                    {"platform", platform_text()}};
  // The sections are made up front, so they are objects in the payload even when nothing can be
  // collected for them.
  payload["db"] = Json::object();
  payload["postgres"] = Json::object();
  payload["locks"] = Json::object();
  try {
    payload["db"]["pool_status"] = pool_status(uow.database());
  } catch (const std::exception& e) {
    payload["db"]["pool_status_error"] = e.what();
  }
  const DiagSettings& s = diag_settings();
  payload["app"]["debug_log_tail"] = tail_file(s.debug_log_path, 200, 400000);
  payload["app"]["panel_log_tail"] = tail_file(s.panel_log_path, 200, 400000);
  // The statistics views exist on PostgreSQL alone: on SQLite the first statement fails.
  collect_postgres(uow, payload);
  return payload;
}

// Deletes in batches with a commit after each, so no single transaction covers a large backlog.
// With a batch of 500 and 1200 old rows the rounds remove 500, 500, 200 and 0, and the result is
// 1200. Rows without a creation time do not match the comparison and stay.
int64_t prune_debug_snapshots(db::UnitOfWork& uow, int64_t days_to_keep, int64_t batch) {
  std::string cutoff = utc_text_for_db(uow, timeutil::add_days(timeutil::now_utc(), -days_to_keep));
  int64_t total = 0;
  for (;;) {
    std::vector<db::Row> deleted =
        db::query(uow,
                  "DELETE FROM debug_snapshot WHERE id IN (SELECT id FROM debug_snapshot "
                  "WHERE created_at < :cutoff ORDER BY created_at ASC LIMIT :batch) RETURNING id",
                  {{"cutoff", cutoff}, {"batch", batch}});
    // Committed before the test for an empty round, so the last statement leaves no transaction
    // open.
    uow.commit();
    total += static_cast<int64_t>(deleted.size());
    if (deleted.empty()) return total;
  }
}

int64_t store_snapshot(db::UnitOfWork& uow, const std::string& source,
                       const pyjson::Json& payload) {
  core::DebugSnapshot row;
  row.source = source;
  row.data = pyjson::dumps(payload);
  core::debug_snapshots().insert(uow, row);
  uow.commit();
  // The id is read after the insert, which fills it in.
  return row.id;
}

std::vector<StoredSnapshot> recent_snapshots(db::UnitOfWork& uow, int64_t limit) {
  std::vector<StoredSnapshot> out;
  for (const core::DebugSnapshot& row :
       core::debug_snapshots().select(uow, "ORDER BY created_at DESC LIMIT :n", {{"n", limit}})) {
    out.push_back(stored(uow, row));
  }
  return out;
}

std::optional<StoredSnapshot> find_snapshot(db::UnitOfWork& uow, int64_t id) {
  auto row = core::debug_snapshots().get(uow, id);
  if (!row) return std::nullopt;
  return stored(uow, *row);
}

void delete_all_snapshots(db::UnitOfWork& uow) {
  db::execute(uow, "DELETE FROM debug_snapshot");
  uow.commit();
}

// A missing section, a missing list and data of another type all count as 0. A payload whose
// PostgreSQL part holds just an error therefore gives 0 as well, so 0 does not prove that there
// were no such connections.
int64_t payload_count(const pyjson::Json& data, const char* section, const char* list) {
  if (!data.is_object()) return 0;
  auto s = data.find(section);
  if (s == data.end() || !s->is_object()) return 0;
  auto l = s->find(list);
  if (l == s->end() || !l->is_array()) return 0;
  return static_cast<int64_t>(l->size());
}

pyjson::Json snapshot_summary(const StoredSnapshot& snapshot) {
  // Stays null when the data is not an object or the pool status could not be read at collection.
  Json pool = nullptr;
  if (snapshot.data.is_object()) {
    auto d = snapshot.data.find("db");
    if (d != snapshot.data.end() && d->is_object()) {
      auto p = d->find("pool_status");
      if (p != d->end()) pool = *p;
    }
  }
  return {{"id", snapshot.id},
          {"created_at", snapshot.created_at},
          {"source", snapshot.source},
          {"pool_status", pool},
          {"idle_in_tx_count", payload_count(snapshot.data, "postgres", "idle_in_tx")},
          {"active_long_queries_count",
           payload_count(snapshot.data, "postgres", "active_long_queries")}};
}

}  // namespace tarvo::maintenance
