/*
 * Collects the rowids each SQLite connection touches and hands them over as one batch once its
 * work is committed. SQLite calls the hooks while it compiles and runs statements, and they gather
 * rowids in the connection's own pending lists, without a lock. publish() passes those lists to
 * the RowChangeLog, which stamps a batch with the next position under its mutex; since() compares
 * a reader's position with those stamps. After a rollback discard() must empty the lists, or the
 * next publish() would log rows that never changed.
 */
#include "db/row_changes.hpp"

#include <algorithm>

// The pre-update hook is declared only where SQLite was built with it, as Debian's is.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

namespace tarvo::db {

// SOCI declares the library inside this namespace.
using namespace sqlite_api;

namespace {

void sort_unique(std::vector<int64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

std::uint64_t RowChangeLog::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

RowChangeLog::Changes RowChangeLog::since(std::uint64_t from) const {
  Changes changes;
  std::lock_guard lock(mutex_);
  changes.to = position_;
  if (from >= position_) return changes;
  // A reader at 5 still gets exact ids when `dropped_` is 5, since it has seen that transaction;
  // at 4 it must read every row, even if some ids of 5 are still kept.
  if (all_at_ > from || dropped_ > from) {
    changes.all = true;
    return changes;
  }
  for (auto it = ids_.rbegin(); it != ids_.rend() && it->first > from; ++it) {
    changes.ids.push_back(it->second);
  }
  sort_unique(changes.ids);
  return changes;
}

void RowChangeLog::publish(const std::vector<int64_t>& ids, bool all) {
  if (ids.empty() && !all) return;
  std::lock_guard lock(mutex_);
  ++position_;
  if (all) {
    all_at_ = position_;
    return;
  }
  for (int64_t id : ids) ids_.emplace_back(position_, id);
  while (ids_.size() > kKeptIds) {
    dropped_ = ids_.front().first;
    ids_.pop_front();
  }
}

struct RowCaptureHooks {
  static void on_change(void* self, sqlite3*, int op, const char* database, const char* table,
                        sqlite3_int64 old_rowid, sqlite3_int64 new_rowid) {
    auto* capture = static_cast<RowCapture*>(self);
    RowCapture::Pending* pending = capture->pending_of(database, table);
    if (!pending) return;
    // An insert has no old rowid and a delete no new one. An update that moves row 4 to 9 adds
    // both; one that leaves the rowid alone adds it once.
    if (op != SQLITE_INSERT) capture->add(*pending, old_rowid);
    if (op != SQLITE_DELETE && (op == SQLITE_INSERT || new_rowid != old_rowid)) {
      capture->add(*pending, new_rowid);
    }
  }
  // Statements that drop or alter a watched table change its rows without naming them.
  static int on_authorize(void* self, int action, const char* first, const char* second,
                          const char*, const char*) {
    auto* capture = static_cast<RowCapture*>(self);
    RowCapture::Pending* pending = nullptr;
    if (action == SQLITE_DROP_TABLE) pending = capture->pending_of("main", first);
    if (action == SQLITE_ALTER_TABLE) pending = capture->pending_of(first, second);
    if (pending) {
      pending->all = true;
      pending->ids.clear();
    }
    // Any other answer would make SQLite refuse the statement.
    return SQLITE_OK;
  }
};

RowCapture::RowCapture(soci::session& connection, const std::vector<RowChangeLog*>& logs) {
  sqlite3* handle = static_cast<soci::sqlite3_session_backend*>(connection.get_backend())->conn_;
  for (RowChangeLog* log : logs) pending_.push_back({log, {}, false});
  if (pending_.empty()) return;
  sqlite3_preupdate_hook(handle, &RowCaptureHooks::on_change, this);
  sqlite3_set_authorizer(handle, &RowCaptureHooks::on_authorize, this);
}

RowCapture::Pending* RowCapture::pending_of(const char* database, const char* table) {
  if (!database || !table || sqlite3_stricmp(database, "main") != 0) return nullptr;
  for (Pending& pending : pending_) {
    if (sqlite3_stricmp(table, pending.log->table().c_str()) == 0) return &pending;
  }
  return nullptr;
}

void RowCapture::add(Pending& pending, long long rowid) {
  if (pending.all) return;
  if (!pending.ids.empty() && pending.ids.back() == rowid) return;
  pending.ids.push_back(rowid);
  // Sorting waits until the list passes 32768 entries: at most 16384 distinct ids remain after it,
  // so at least 16385 more adds come before the next sort.
  if (pending.ids.size() <= 2 * RowChangeLog::kMaxIds) return;
  sort_unique(pending.ids);
  if (pending.ids.size() > RowChangeLog::kMaxIds) {
    pending.all = true;
    pending.ids.clear();
  }
}

void RowCapture::publish() {
  for (Pending& pending : pending_) {
    // A list of 16385 to 32768 entries may still hold repeats, so its distinct ids decide.
    if (pending.ids.size() > RowChangeLog::kMaxIds) {
      sort_unique(pending.ids);
      if (pending.ids.size() > RowChangeLog::kMaxIds) pending.all = true;
    }
    pending.log->publish(pending.all ? std::vector<int64_t>{} : pending.ids, pending.all);
    pending.ids.clear();
    pending.all = false;
  }
}

void RowCapture::discard() {
  for (Pending& pending : pending_) {
    pending.ids.clear();
    pending.all = false;
  }
}

}  // namespace tarvo::db
