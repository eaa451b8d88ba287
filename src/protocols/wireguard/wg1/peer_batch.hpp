#pragma once
// Local wg1 peer removals of a run of tasks, saved together. While a batch is attached to a
// thread, a removal made on that thread takes the peer out of the batch's view of the store at
// once (so later steps of the thread no longer see it) and off the running interface as
// always, but the store, wg1.conf and the sync worker's request follow once for the whole batch,
// when it is saved: a batch of removals costs one load and one write of the store instead of
// one per user. What the store holds after the save is what the removals one by one would have
// left: the changes are replayed in order on the store as it is then, so a change made outside
// the batch meanwhile is kept.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::wireguard {

class Wg1PeerBatch {
 public:
  Wg1PeerBatch();
  ~Wg1PeerBatch();
  Wg1PeerBatch(const Wg1PeerBatch&) = delete;
  Wg1PeerBatch& operator=(const Wg1PeerBatch&) = delete;

  // False once the batch was closed: a change then goes to the store directly.
  bool open() const;

  // The user's entry as the batch sees it (the store as loaded, with the batch's changes), or
  // nothing. The store is loaded on the first call after a save; a store that cannot be used
  // throws Wg1StoreError, as its load does.
  std::optional<pyjson::Json> find(const std::string& name);

  // Takes the user's entry out of the batch's view; the store follows on the next save.
  void erase(const std::string& name);

  // Writes the changes recorded so far: the store as it is now with each change replayed in
  // order, saved once, then wg1.conf rebuilt and the sync worker asked for a sync. A failure
  // is logged once for each user whose change it drops, as a single change's failure is.
  void save();

  // Saves and closes the batch.
  void close();

  // Attaches a batch to the calling thread for the scope's life (null attaches none).
  class Scope {
   public:
    explicit Scope(std::shared_ptr<Wg1PeerBatch> batch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<Wg1PeerBatch> previous_;
  };

 private:
  void save_locked();

  mutable std::mutex mutex_;
  bool open_ = true;
  std::shared_ptr<const pyjson::Json> base_;                         // the store as loaded
  std::uint64_t base_generation_ = 0;                                // the store's save count then
  std::unordered_map<std::string_view, const pyjson::Json*> index_;  // name -> entry of base_
  std::vector<std::string> erased_;                                  // in the order of the removals
  std::unordered_set<std::string> pending_;                          // the same names
};

// The batch attached to the calling thread while it is open, or null.
Wg1PeerBatch* active_wg1_peer_batch();

// Saves the changes of every open batch (of any thread). A change made outside a batch that
// adds a peer calls it first, so that a removal still waiting in a batch cannot come after it.
void save_open_wg1_peer_batches();

// The user's entry in the store, or nothing: through the calling thread's open batch when it
// has one. A store that cannot be used throws Wg1StoreError.
std::optional<pyjson::Json> wg1_peer_entry(const std::string& name);

}  // namespace tarvo::wireguard
