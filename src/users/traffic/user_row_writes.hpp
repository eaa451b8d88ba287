#pragma once
// The user row changes of one traffic tick, kept until the tick writes them. The counters are
// written as additions in the database (COALESCE(download_bytes, 0) + delta) and only the
// columns the tick set are written, so a reset or edit committed while the tick runs keeps
// its effect.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/model.hpp"

namespace tarvo::traffic {

class UserRowWrites {
 public:
  // Adds to the user's download and upload counters. `user`: a row with its id (the tick's own
  // or a whole one).
  template <class Row>
  void add_traffic(const Row& user, int64_t download_delta, int64_t upload_delta) {
    add_traffic_of(user.id, download_delta, upload_delta);
  }
  // Sets one column (a fixed column name of the `user` table) of the user's row; a later value
  // of the same column replaces an earlier one.
  template <class Row>
  void set(const Row& user, const std::string& column, db::Value value) {
    set_of(user.id, column, std::move(value));
  }
  bool empty() const { return pending_.empty(); }

  // Writes the changes in the unit's transaction (begun for writing when none is open), in user
  // id order: one UPDATE for each run of up to a few hundred users that change the same
  // columns; on SQLite a shorter run user by user, and the counters of a full run of users in a
  // row whose counters grow in one UPDATE when only some of them set columns too (those then set
  // them user by user). On PostgreSQL the changes of thousands of users go all
  // at once, through a staging table. Counters are added as saturating_add() adds. The written
  // changes are forgotten; on an error the changes not written yet are kept.
  void write(db::UnitOfWork& uow);

 private:
  struct Pending {
    int64_t id = 0;
    bool counters = false;
    int64_t download_delta = 0;
    int64_t upload_delta = 0;
    std::vector<std::pair<std::string, db::Value>> columns;  // in name order
  };
  // The user's pending changes, a new entry when it has none.
  Pending& pending_of(int64_t user_id);
  void index_pending();
  // The entries in id order.
  void sort_by_id();
  void add_traffic_of(int64_t user_id, int64_t download_delta, int64_t upload_delta);
  void set_of(int64_t user_id, const std::string& column, db::Value value);
  static bool same_columns(const Pending& a, const Pending& b);
  // Whether the counters can be written apart from the columns: the user's counters grow and
  // no column it sets is one of them.
  static bool counters_apart(const Pending& p);
  static std::string statement_text(const Pending& shape, size_t rows, bool pg);
  static std::string sqlite_text(const Pending& shape, size_t rows);
  static std::string column_sets(const Pending& shape);
  void write_staged(db::UnitOfWork& uow);

  // A user's changes in one entry, in the order the users first changed (write() puts them in id
  // order), found by id through an open-addressed table of their places: a tick changes
  // hundreds of thousands of users, one entry each, and a tree of them would be a node each.
  std::vector<Pending> pending_;
  std::vector<uint32_t> slots_;  // place + 1 of an entry in pending_, 0 for none; a power of two
};

// a + b, held at the int64 range (stored counters may hold anything).
int64_t saturating_add(int64_t a, int64_t b);

}  // namespace tarvo::traffic
