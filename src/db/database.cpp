#include "db/database.hpp"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/timeutil.hpp"
#include "db/row_changes.hpp"
#include "db/row_changes_pg.hpp"
#include "db/sqlite_pragmas.hpp"
#include "db/sqlite_wal.hpp"
#include "db/write_gate.hpp"

namespace tarvo::db {

std::string conninfo_quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string pg_conninfo(const PgParams& pg) {
  std::string s = "host=" + conninfo_quote(pg.host);
  if (!pg.port.empty()) s += " port=" + conninfo_quote(pg.port);
  s += " user=" + conninfo_quote(pg.user);
  s += " password=" + conninfo_quote(pg.password);
  s += " dbname=" + conninfo_quote(pg.dbname);
  return s;
}

PgParams pg_params_of(std::string_view conninfo) {
  PgParams p;
  std::istringstream in{std::string(conninfo)};
  for (std::string word; in >> word;) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "host") p.host = value;
    if (key == "port") p.port = value;
    if (key == "user") p.user = value;
    if (key == "password") p.password = value;
    if (key == "dbname") p.dbname = value;
  }
  return p;
}

// ---- Connection ----

Connection::Connection(Database* owner, std::unique_ptr<soci::session> s, double created,
                       FileId file, std::unique_ptr<StatementCache> statements,
                       std::unique_ptr<RowCapture> capture)
    : owner_(owner),
      capture_(std::move(capture)),
      session_(std::move(s)),
      created_(created),
      file_(file),
      statements_(std::move(statements)) {}

Connection::Connection(Connection&& other) noexcept
    : owner_(other.owner_),
      capture_(std::move(other.capture_)),
      session_(std::move(other.session_)),
      created_(other.created_),
      file_(other.file_),
      statements_(std::move(other.statements_)) {
  other.owner_ = nullptr;
}

Connection::~Connection() {
  if (owner_ && session_) {
    owner_->give_back(std::move(session_), created_, file_, std::move(statements_),
                      std::move(capture_));
  }
}

bool Connection::broken() {
  if (!owner_ || !session_ || !owner_->is_postgres()) return false;
  auto* backend = static_cast<soci::postgresql_session_backend*>(session_->get_backend());
  return !backend || !backend->conn_ || PQstatus(backend->conn_) == CONNECTION_BAD;
}

void Connection::discard() {
  // What it changed may have been committed (a statement outside a transaction): read again.
  if (capture_) capture_->publish();
  statements_.reset();
  session_.reset();
  capture_.reset();
  if (owner_) owner_->forget();
  owner_ = nullptr;
}

// ---- Database ----

Database::Database(Options options) : options_(std::move(options)) {
  static std::atomic<std::uint64_t> made{0};
  serial_ = ++made;
  if (options_.engine == Engine::sqlite) {
    for (const std::string& table : options_.watched_tables) {
      row_logs_.push_back(std::make_unique<RowChangeLog>(table));
    }
    wal_keeper_ = std::make_unique<WalKeeper>(*this);
  } else {
    for (const std::string& table : options_.watched_tables) {
      row_feeds_.push_back(std::make_unique<PgRowFeed>(table));
    }
  }
}

Database::~Database() = default;

RowChangeLog* Database::row_changes(std::string_view table) const {
  for (const auto& log : row_logs_) {
    if (log->table() == table) return log.get();
  }
  return nullptr;
}

PgRowFeed* Database::row_feed(std::string_view table) const {
  for (const auto& feed : row_feeds_) {
    if (feed->table() == table) return feed.get();
  }
  return nullptr;
}

std::unique_ptr<RowCapture> Database::capture_of(soci::session& s) const {
  if (row_logs_.empty()) return nullptr;
  std::vector<RowChangeLog*> logs;
  for (const auto& log : row_logs_) logs.push_back(log.get());
  return std::make_unique<RowCapture>(s, logs);
}

std::uint64_t Database::outside_writes() {
  if (options_.engine != Engine::sqlite) return 0;
  std::lock_guard lock(files_mutex_);
  std::string now = files_stamp();
  if (now != own_files_) {
    ++outside_writes_;
    own_files_ = std::move(now);
  }
  return outside_writes_;
}

void Database::before_own_file_change() {
  outside_writes();
}

void Database::after_own_file_change() {
  if (options_.engine != Engine::sqlite) return;
  std::lock_guard lock(files_mutex_);
  own_files_ = files_stamp();
}

std::string Database::files_stamp() const {
  if (options_.engine != Engine::sqlite) return "";
  std::string stamp;
  for (const std::string& file : {options_.sqlite_path, options_.sqlite_path + "-wal"}) {
    struct stat st {};
    // An empty log holds nothing: the one the last connection's close removed and the next
    // open made again reads as none.
    if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) {
      stamp += "-;";
      continue;
    }
    stamp += std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
             std::to_string(st.st_mtim.tv_nsec) + ';';
  }
  return stamp;
}

std::string Database::uri() const {
  if (options_.engine == Engine::sqlite) return "sqlite:///" + options_.sqlite_path;
  return "postgresql://" + options_.pg.user + ":***@" + options_.pg.host + "/" + options_.pg.dbname;
}

std::unique_ptr<soci::session> Database::open_new() const {
  if (options_.engine == Engine::sqlite) {
    sqlite_process_settings();
    // SOCI reads the file name up to the next blank unless it is quoted.
    std::string params = "db=\"" + options_.sqlite_path +
                         "\" timeout=" + std::to_string(options_.sqlite_open_timeout_seconds);
    auto s = std::make_unique<soci::session>(soci::sqlite3, params);
    // Checkpoints are the keeper's alone (sqlite_wal.hpp).
    sqlite3_wal_autocheckpoint(static_cast<soci::sqlite3_session_backend*>(s->get_backend())->conn_,
                               0);
    set_sqlite_pragma(*s);
    return s;
  }
  auto s = std::make_unique<soci::session>(soci::postgresql, pg_conninfo(options_.pg));
  // Server notices ("relation ... already exists, skipping") are not for the console.
  *s << "SET client_min_messages TO WARNING";
  return s;
}

// A new pooled connection in a place already counted in open_ (the lock is not held); the
// place is given up again when the connection cannot be made.
Connection Database::open_counted(std::unique_lock<std::mutex>& lock, FileId file) {
  try {
    std::unique_ptr<soci::session> s = open_new();
    std::unique_ptr<RowCapture> capture = capture_of(*s);
    return Connection(this, std::move(s), timeutil::monotonic(), file, {}, std::move(capture));
  } catch (...) {
    lock.lock();
    --open_;
    freed_.notify_one();
    throw;
  }
}

namespace {

// The file at the path now; zero when there is none.
FileId file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// An idle connection still on the file at the path, or a new one. The file is read before the
// new connection opens it: a file replaced in between gives a connection that is not kept.
Connection Database::connect_sqlite() {
  const FileId now = file_id(options_.sqlite_path);
  const double at = timeutil::monotonic();
  std::unique_lock lock(mutex_);
  last_used_ = at;
  while (!idle_.empty()) {
    Idle item = std::move(idle_.back());
    idle_.pop_back();
    if (item.file == now && now != FileId{} && at - item.created < options_.pool_recycle) {
      return Connection(this, std::move(item.session), item.created, item.file,
                        std::move(item.statements), std::move(item.capture));
    }
    --open_;
    lock.unlock();
    item.statements.reset();
    item.session.reset();
    lock.lock();
  }
  ++open_;
  lock.unlock();
  return open_counted(lock, now);
}

Connection Database::connect() {
  if (options_.engine == Engine::sqlite) return connect_sqlite();
  try {
    return connect_postgres();
  } catch (const ConnectionFailure&) {
    throw;
  } catch (const soci::soci_error& e) {
    // A server that is down or refuses connections.
    throw ConnectionFailure(e.what());
  }
}

Connection Database::connect_postgres() {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(options_.pool_timeout));
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      Idle item = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      bool usable = timeutil::monotonic() - item.created < options_.pool_recycle;
      if (usable && options_.pre_ping) {
        try {
          *item.session << "SELECT 1";
        } catch (const std::exception&) {
          usable = false;
        }
      }
      if (usable) {
        return Connection(this, std::move(item.session), item.created, item.file,
                          std::move(item.statements));
      }
      item.statements.reset();
      item.session.reset();
      return open_counted(lock);
    }
    if (open_ < options_.pool_size + options_.max_overflow) {
      ++open_;
      lock.unlock();
      return open_counted(lock);
    }
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.pool_size + options_.max_overflow) {
      throw PoolTimeout("connection pool limit of size " + std::to_string(options_.pool_size) +
                        " overflow " + std::to_string(options_.max_overflow) +
                        " reached, connection timed out");
    }
  }
}

void Database::give_back(std::unique_ptr<soci::session> s, double created, FileId file,
                         std::unique_ptr<StatementCache> statements,
                         std::unique_ptr<RowCapture> capture) {
  if (options_.engine == Engine::sqlite) {
    // Kept only outside a transaction (a statement run in autocommit mode may have begun one)
    // and on a file that was there when it opened.
    auto* backend = static_cast<soci::sqlite3_session_backend*>(s->get_backend());
    const bool outside_transaction =
        backend && backend->conn_ && sqlite3_get_autocommit(backend->conn_) != 0;
    const bool keep = file != FileId{} && outside_transaction;
    // What it ran outside a transaction is committed; a transaction left open rolls back.
    if (capture && outside_transaction) capture->publish();
    if (capture && !outside_transaction) capture->discard();
    const double at = timeutil::monotonic();
    std::unique_lock lock(mutex_);
    last_used_ = at;
    if (keep && idle_.size() < options_.sqlite_idle) {
      idle_.push_back({std::move(capture), std::move(s), created, file, std::move(statements)});
      return;
    }
    --open_;
    lock.unlock();
    statements.reset();
    s.reset();
    return;
  }
  std::lock_guard lock(mutex_);
  if (idle_.size() < options_.pool_size) {
    idle_.push_back({std::move(capture), std::move(s), created, file, std::move(statements)});
  } else {
    --open_;
    statements.reset();
    s.reset();
  }
  freed_.notify_one();
}

void Database::forget() {
  std::lock_guard lock(mutex_);
  --open_;
  freed_.notify_one();
}

size_t Database::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

size_t Database::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

bool Database::close_idle_connections() {
  if (options_.engine != Engine::sqlite) return false;
  std::deque<Idle> closing;
  {
    std::lock_guard lock(mutex_);
    if (idle_.empty() || timeutil::monotonic() - last_used_ < options_.sqlite_idle_close) {
      return false;
    }
    closing.swap(idle_);
    open_ -= closing.size();
  }
  // Outside the lock: the last close copies the log into the file and removes it.
  before_own_file_change();
  closing.clear();
  after_own_file_change();
  return true;
}

// ---- UnitOfWork ----

UnitOfWork::~UnitOfWork() {
  release();
}

soci::session& UnitOfWork::raw() {
  if (!conn_) conn_ = std::make_unique<Connection>(db_.connect());
  return conn_->session();
}

std::unique_ptr<StatementCache>& UnitOfWork::statements() {
  raw();
  return conn_->statements();
}

soci::session& UnitOfWork::begun(void (*begin)(soci::session&)) {
  // A restart closes every idle connection of the pool at once: each may be found so in turn.
  for (std::size_t tries = 0;; ++tries) {
    soci::session& s = raw();
    try {
      begin(s);
      return s;
    } catch (const soci::soci_error& e) {
      if (!conn_->broken()) throw;
      // The BEGIN was the first thing sent of the transaction: nothing of it reached the server.
      conn_->discard();
      conn_.reset();
      if (tries >= db_.options().pool_size) throw ConnectionFailure(e.what());
    }
  }
}

void UnitOfWork::rethrow_broken(const soci::soci_error& e) {
  if (connection_broken()) throw ConnectionFailure(e.what());
}

soci::session& UnitOfWork::sql() {
  if (in_transaction_) return raw();
  begun_commits_ = db_.commits();
  soci::session& s = begun([](soci::session& session) { session.begin(); });
  in_transaction_ = true;
  return s;
}

void UnitOfWork::begin_write() {
  if (in_transaction_) return;
  check_write();
  begun_commits_ = db_.commits();
  if (db_.engine() == Engine::sqlite) {
    raw() << "BEGIN IMMEDIATE";
    write_lock_ = true;
  } else {
    begun([](soci::session& session) { session.begin(); });
  }
  in_transaction_ = true;
}

soci::session& UnitOfWork::write_sql() {
  check_write();
  soci::session& s = raw();
  if (db_.engine() == Engine::sqlite && in_transaction_ && !write_lock_) {
    auto* backend = static_cast<soci::sqlite3_session_backend*>(s.get_backend());
    if (sqlite3_txn_state(backend->conn_, nullptr) == SQLITE_TXN_WRITE) {
      write_lock_ = true;  // a write ran in it already
    } else {
      in_transaction_ = false;
      s.commit();  // ends a transaction that only read
    }
  }
  if (!in_transaction_) begin_write();
  wrote_ = true;
  return raw();  // the BEGIN may have found the connection closed and taken another
}

std::uint64_t UnitOfWork::commits_before() const {
  return in_transaction_ ? begun_commits_ : db_.commits();
}

void UnitOfWork::commit() {
  if (conn_ && in_transaction_) {
    // Written work is checked against the gate once more: it may have closed since the writes.
    std::optional<CommitEntry> entry;
    if (wrote_) entry.emplace();
    in_transaction_ = false;
    const bool changes_files = wrote_ && write_lock_;
    write_lock_ = false;
    if (changes_files) db_.before_own_file_change();
    try {
      conn_->session().commit();
    } catch (const soci::soci_error& e) {
      rethrow_broken(e);
      throw;
    }
    if (RowCapture* capture = conn_->capture()) capture->publish();
    if (wrote_) db_.commits_.fetch_add(1, std::memory_order_acq_rel);
    if (changes_files) db_.after_own_file_change();
    wrote_ = false;
  }
}

void UnitOfWork::rollback() {
  wrote_ = false;
  if (conn_ && in_transaction_) {
    in_transaction_ = false;
    write_lock_ = false;
    conn_->session().rollback();
    if (RowCapture* capture = conn_->capture()) capture->discard();
  }
}

void UnitOfWork::release() {
  if (!conn_) return;
  try {
    rollback();
  } catch (const std::exception&) {
    // A connection whose rollback failed is not given back to the pool.
    conn_->discard();
  }
  conn_.reset();
}

}  // namespace tarvo::db
