/*
 * Maps a session key to its byte total and the time that total last changed, with one mutex
 * guarding the map in every method. Totals go in through note_totals, which hands back what was
 * stored before, and retain then sweeps out the keys its callback did not name. Readers get
 * copies, so later changes do not reach them.
 */
#include "users/traffic/session_activity_cache.hpp"

namespace tarvo::traffic {

std::optional<SessionActivity> SessionActivityCache::get(std::string_view unique_id) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(unique_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.activity;
}

void SessionActivityCache::put(const std::string& unique_id, SessionActivity activity) {
  std::lock_guard guard(lock_);
  entries_[unique_id].activity = activity;
}

std::optional<SessionActivity> SessionActivityCache::note_total(const std::string& unique_id,
                                                                int64_t total, double now) {
  TotalNote note{unique_id, total, std::nullopt};
  // note_totals takes the lock; holding it here too would deadlock, as std::mutex is not
  // recursive.
  note_totals(std::span(&note, 1), now);
  return note.last;
}

void SessionActivityCache::note_totals(std::span<TotalNote> notes, double now) {
  std::lock_guard guard(lock_);
  for (TotalNote& note : notes) {
    auto it = entries_.find(note.key);
    if (it == entries_.end()) {
      entries_.emplace(std::string(note.key), Entry{{note.total, now}});
      note.last.reset();
      continue;
    }
    const SessionActivity last = it->second.activity;
    // An equal total keeps its old time: 500 stored at 10 and noted again at 70 stays {500, 10}. A
    // lower total counts as a change.
    if (last.total != note.total) it->second.activity = {note.total, now};
    note.last = last;
  }
}

void SessionActivityCache::retain(
    const std::function<void(const KeyVisitor& visit)>& each_live_key) {
  std::lock_guard guard(lock_);
  if (entries_.empty()) return;
  for (auto& [key, entry] : entries_) entry.live = false;
  size_t named = 0;
  each_live_key([this, &named](std::string_view key) {
    // The flag makes a repeated key count once, so named reaches the map's size only when every
    // entry is named.
    if (auto it = entries_.find(key); it != entries_.end() && !it->second.live) {
      it->second.live = true;
      ++named;
    }
    return named == entries_.size();
  });
  if (named < entries_.size())
    std::erase_if(entries_, [](const auto& item) { return !item.second.live; });
}

size_t SessionActivityCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void SessionActivityCache::clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

SessionActivityCache& session_activity_cache() {
  static SessionActivityCache cache;
  return cache;
}

}  // namespace tarvo::traffic
