#pragma once
// Deferred credential-file changes. While a collector is attached to a thread, the single L2TP
// and Cisco writers called on that thread only record their change in it; the chunked runner
// attaches one collector to every thread of a chunk and flushes it once the chunk is done, so a
// chunk costs one rewrite per file instead of one per user.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvo::l2tp_cisco {

// One recorded change: the action ("add", "update" or "delete") and the clear-text password as
// the caller gave them. The Cisco hash is made only when the file is written. A change recorded
// by a single writer carries its ticket among the pending changes (below); 0 is a change that
// no other writer can overtake.
struct FileOp {
  std::string action;
  std::optional<std::string> password;
  std::uint64_t ticket = 0;
};

// User name -> change, in the order in which the users were first recorded. Recording a user
// again replaces its change and keeps its place. record(), find(), size() and empty() may be
// called from several threads at once; iteration is for when recording has stopped.
class FileOpMap {
 public:
  using value_type = std::pair<std::string, FileOp>;
  using const_iterator = std::vector<value_type>::const_iterator;

  FileOpMap() = default;
  FileOpMap(std::initializer_list<value_type> entries);
  FileOpMap(const FileOpMap& other);
  FileOpMap(FileOpMap&& other) noexcept;
  FileOpMap& operator=(const FileOpMap& other);
  FileOpMap& operator=(FileOpMap&& other) noexcept;

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  void record(const std::string& user, FileOp op);
  // The change recorded for the user, or nullptr. The pointer stays valid until the next
  // record() of a user that is not in the map yet.
  const FileOp* find(const std::string& user) const;

 private:
  mutable std::mutex mutex_;
  std::vector<value_type> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The changes of one chunk, one map per credential file.
class FileOpCollector {
 public:
  FileOpMap l2tp;   // /etc/ppp/chap-secrets
  FileOpMap cisco;  // /etc/ocserv/ocpasswd
};

// The collector attached to the calling thread, or nullptr when none is.
FileOpCollector* active_file_collector();

// Attaches a collector to the calling thread; nullptr detaches.
void set_file_op_collector(FileOpCollector* collector);

// The actions a single writer defers while a collector is attached.
bool is_deferred_action(const std::string& action);

// The pending changes of each credential file (by its path): for every user, the ticket of the
// latest change that a collector holds and has not written yet. A change recorded later for the
// same user (in another collector) takes the user's place, and a change written directly drops
// it, so a change gathered before another writer's change of the same user is never written over
// that one. The users whose changes are gathered are held by their edit lock while they are, so
// the order of the tickets is the order of the users' edits.
//
// A new ticket for the user's change, now the latest.
std::uint64_t claim_pending_change(std::string_view file, const std::string& user);
// A change of the user is written directly now: a pending one must not follow it.
void drop_pending_change(std::string_view file, const std::string& user);
// Whether the change with this ticket may still be written (a ticket of 0 always may).
bool is_latest_change(std::string_view file, const std::string& user, std::uint64_t ticket);
// The change with this ticket was written or given up: the user has no pending change left, unless
// a later one took its place.
void release_pending_change(std::string_view file, const std::string& user, std::uint64_t ticket);

}  // namespace tarvo::l2tp_cisco
