#pragma once
// The process-wide database handle over SOCI: one SQLite file (connections tuned on open and
// kept between uses while the panel is busy, so each reads the schema once; its log copied into
// the file by one keeper: see sqlite_wal.hpp) or a PostgreSQL server (a pool with overflow,
// waits, recycling and a test before use). Work is done through a
// UnitOfWork, which owns one connection and at most one open transaction, and rolls back whatever
// it did not commit.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <soci/error.h>

namespace soci {
class session;
}

namespace tarvo::db {

enum class Engine { sqlite, postgres };

struct PgParams {
  std::string host = "localhost";
  std::string port;  // "" = the default port
  std::string user;
  std::string password;
  std::string dbname;
};

struct Options {
  Engine engine = Engine::sqlite;
  std::string sqlite_path;  // a real path (already mapped by paths::real)
  int sqlite_open_timeout_seconds = 60;
  PgParams pg;
  size_t pool_size = 100;      // connections kept open
  size_t max_overflow = 100;   // extra connections opened when all kept ones are in use
  double pool_timeout = 30;    // seconds a checkout waits when all are in use
  double pool_recycle = 1800;  // seconds after which a connection is replaced at checkout
  bool pre_ping = true;        // test each pooled connection before handing it out
  // SQLite: idle connections kept for the next checkout (a checkout never waits: past them a
  // new one is opened). One whose file was replaced or removed since it opened, or that comes
  // back inside a transaction, is closed instead; all are closed once none was used for
  // sqlite_idle_close seconds, so a panel at rest holds no connection and its log is copied
  // into the file and removed by the last close, as SQLite does.
  size_t sqlite_idle = 16;
  double sqlite_idle_close = 2;
  // The tables whose changed rows are logged (row_changes.hpp on SQLite, row_changes_pg.hpp on
  // PostgreSQL): the users, whose kept figures read again only the rows a write changed.
  std::vector<std::string> watched_tables = {"user"};
};

// A checkout that waited pool_timeout seconds for a free connection.
class PoolTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A database error met because no connection could be made (the server is down or refuses
// connections) or the one in use broke (the server closed it, or it was cut): an outage, not a
// fault of the work. Its text is the driver's.
class ConnectionFailure : public soci::soci_error {
 public:
  using soci::soci_error::soci_error;
  error_category get_error_category() const override { return connection_error; }
};

// libpq's quoting of a connection-string value: 'value' with \ and ' escaped.
std::string conninfo_quote(const std::string& value);
// The libpq connection string of the parameters.
std::string pg_conninfo(const PgParams& pg);
// The parameters of a plain "key=value key=value" connection string (unquoted values), as the
// test cluster and the benchmarks are given.
PgParams pg_params_of(std::string_view conninfo);

class Database;
class WalKeeper;
class RowChangeLog;
class RowCapture;
class PgRowFeed;

// The device and inode of the SQLite file a connection opened (zero when there was none).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// What the statement layer keeps on one connection (its prepared statements), made by that layer
// and closed before the connection is.
class StatementCache {
 public:
  virtual ~StatementCache() = default;
};

// One connection on loan from a Database; given back when this goes away.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();
  soci::session& session() { return *session_; }
  soci::session* operator->() { return session_.get(); }
  // What the statement layer keeps on this connection; it stays with the connection while it is
  // kept between uses.
  std::unique_ptr<StatementCache>& statements() { return statements_; }
  // Closes the connection instead of giving it back (it is in an unknown state).
  void discard();
  // PostgreSQL: the driver found the connection broken (closed by the server, or cut). Never
  // on SQLite.
  bool broken();
  // SQLite: the rows of watched tables its statements changed (nothing on PostgreSQL).
  RowCapture* capture() { return capture_.get(); }

 private:
  friend class Database;
  Connection(Database* owner, std::unique_ptr<soci::session> s, double created, FileId file = {},
             std::unique_ptr<StatementCache> statements = {},
             std::unique_ptr<RowCapture> capture = {});
  Database* owner_;
  std::unique_ptr<RowCapture> capture_;  // before the session: closed after it
  std::unique_ptr<soci::session> session_;
  double created_;
  FileId file_;
  std::unique_ptr<StatementCache> statements_;  // after the session: closed before it
};

class Database {
 public:
  explicit Database(Options options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Engine engine() const { return options_.engine; }
  bool is_postgres() const { return options_.engine == Engine::postgres; }
  const Options& options() const { return options_; }
  // The database URI as the system names it: "sqlite:///<path>" or
  // "postgresql://<user>:***@<host>/<db>" (the password is never part of it).
  std::string uri() const;

  // A connection: a kept SQLite connection or a new one, or one from the PostgreSQL pool. Throws
  // soci::soci_error when the database cannot be opened (ConnectionFailure when the PostgreSQL
  // server cannot be reached) and PoolTimeout when the pool stays exhausted for pool_timeout
  // seconds.
  Connection connect();

  // Pool figures: connections open, and idle in the pool.
  size_t open_connections() const;
  size_t idle_connections() const;
  // SQLite: closes the idle connections when none was checked out or given back for
  // sqlite_idle_close seconds (the log keeper calls it once a second); true when it closed any.
  bool close_idle_connections();

  // Transactions that may have written, committed through this process's units of work so
  // far: a value read before reading the database and still the same later means no unit
  // committed a change in between.
  std::uint64_t commits() const { return commits_.load(std::memory_order_acquire); }
  // SQLite: the sizes and modification times of the database file and its log (an empty log
  // counts as none), which change with a write of any process; "" on PostgreSQL.
  std::string files_stamp() const;
  // A number no other Database of this process had: what is kept per database is kept under it.
  std::uint64_t serial() const { return serial_; }
  // SQLite: the log of a watched table's changed rows; nothing for another table or on
  // PostgreSQL.
  RowChangeLog* row_changes(std::string_view table) const;
  // PostgreSQL: the server's log of a watched table's changed rows; nothing for another table
  // or on SQLite.
  PgRowFeed* row_feed(std::string_view table) const;
  // SQLite: how often the database files were found changed by someone other than this
  // process's commits, checkpoints and closes (another process's write, or a statement run
  // outside a unit's transaction): a value that stays the same while only they wrote. A write
  // that lands right behind one of them, before it reads the files again, is not told apart.
  std::uint64_t outside_writes();
  // Around each change of the files by this process (a commit that wrote, a checkpoint, the
  // close that removes the log), the first while it holds the write lock where there is one.
  void before_own_file_change();
  void after_own_file_change();

 private:
  friend class UnitOfWork;
  friend class Connection;
  struct Idle {
    std::unique_ptr<RowCapture> capture;  // before the session: closed after it
    std::unique_ptr<soci::session> session;
    double created;
    FileId file;
    std::unique_ptr<StatementCache> statements;  // after the session: closed before it
  };
  std::unique_ptr<soci::session> open_new() const;
  Connection open_counted(std::unique_lock<std::mutex>& lock, FileId file = {});
  Connection connect_sqlite();
  Connection connect_postgres();
  void give_back(std::unique_ptr<soci::session> s, double created, FileId file,
                 std::unique_ptr<StatementCache> statements, std::unique_ptr<RowCapture> capture);
  std::unique_ptr<RowCapture> capture_of(soci::session& s) const;
  void forget();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<Idle> idle_;
  size_t open_ = 0;
  double last_used_ = 0;  // SQLite: the latest checkout or give-back (monotonic seconds)
  std::atomic<std::uint64_t> commits_{0};
  std::uint64_t serial_;
  std::vector<std::unique_ptr<RowChangeLog>> row_logs_;
  std::vector<std::unique_ptr<PgRowFeed>> row_feeds_;
  std::mutex files_mutex_;
  std::string own_files_;  // files_stamp() as this process's last change left it
  std::uint64_t outside_writes_ = 0;
  std::unique_ptr<WalKeeper> wal_keeper_;  // SQLite; last, so it stops first
};

// One unit of work: a connection taken on first use and a transaction begun before the first
// statement that asks for one. Leaving it without commit() rolls back.
//
// On SQLite every write runs in a write transaction taken before its first writing statement
// (BEGIN IMMEDIATE, which waits out the busy time-out for other writers): a transaction that
// began with reads cannot take the write lock once another connection committed, and the busy
// time-out does not apply to that upgrade. A unit whose open transaction has only read ends it
// (nothing is lost: SQLite holds no write of it) and takes the write transaction, so its
// earlier reads behave as under PostgreSQL's READ COMMITTED. A unit that needs its reads inside
// the write transaction opens it first with begin_write().
//
// On PostgreSQL a connection that the server closed (a restart, an administrator) is found
// broken by the first statement sent on it, which is the BEGIN of a transaction: nothing of that
// transaction has reached the server, so the unit takes another connection and begins there. A
// connection that breaks later, after the transaction's first statement, fails the unit's work
// with ConnectionFailure, and nothing of it is run again; so does a commit.
class UnitOfWork {
 public:
  explicit UnitOfWork(Database& db) : db_(db) {}
  ~UnitOfWork();
  UnitOfWork(const UnitOfWork&) = delete;
  UnitOfWork& operator=(const UnitOfWork&) = delete;

  Database& database() { return db_; }
  // The connection, inside an open transaction.
  soci::session& sql();
  // The connection inside a transaction that may write (the write transaction on SQLite, see
  // above), for a statement that may write; its commit counts in Database::commits().
  soci::session& write_sql();
  // The connection without opening a transaction (schema statements in autocommit mode).
  soci::session& raw();
  // What the statement layer keeps on the connection (taken on first use).
  std::unique_ptr<StatementCache>& statements();
  // Opens the transaction of a unit that reads and then writes, before its first statement.
  // On SQLite it takes the write lock at once (BEGIN IMMEDIATE, waiting up to the busy time-out
  // for other writers): a transaction begun by a read fails at once, not after waiting, when it
  // tries to write after another connection committed. Plain BEGIN on PostgreSQL. Does nothing
  // when a transaction is open already.
  void begin_write();
  void commit();
  void rollback();
  bool in_transaction() const { return in_transaction_; }
  // Database::commits() as it stood before the open transaction began (now, when none is
  // open): whatever this unit reads was committed no earlier, so figures kept under it are
  // never newer than it says.
  std::uint64_t commits_before() const;
  // Called by every statement that may write: the commit of this
  // transaction then counts in Database::commits().
  void mark_written() { wrote_ = true; }
  // PostgreSQL: the unit's connection broke (see above); false without one, and on SQLite.
  bool connection_broken() const { return conn_ && conn_->broken(); }
  // Gives the connection back (rolling back an open transaction).
  void release();
  // A unit whose reads of many rows must take every row (a restore's, which checks and copies
  // rows whole): there a row that cannot be read throws its UnreadableRow, as a read of one row
  // does, instead of being left out and named (db/model.hpp).
  void read_every_row() { every_row_ = true; }
  bool reads_every_row() const { return every_row_; }

 private:
  // The connection with a transaction begun on it by `begin` (the BEGIN it sends), on another
  // connection when the server had closed this one.
  soci::session& begun(void (*begin)(soci::session&));
  // Throws ConnectionFailure with the error's text when the connection broke.
  void rethrow_broken(const soci::soci_error& e);

  Database& db_;
  std::unique_ptr<Connection> conn_;
  bool in_transaction_ = false;
  bool wrote_ = false;
  bool write_lock_ = false;  // SQLite: the open transaction holds the write lock
  bool every_row_ = false;
  std::uint64_t begun_commits_ = 0;
};

}  // namespace tarvo::db
