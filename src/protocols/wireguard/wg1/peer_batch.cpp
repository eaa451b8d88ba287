#include "protocols/wireguard/wg1/peer_batch.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"

namespace tarvo::wireguard {
namespace {

thread_local std::shared_ptr<Wg1PeerBatch> t_wg1_batch;

// Every batch alive, for the changes made outside them.
std::mutex g_batches_lock;
std::vector<Wg1PeerBatch*> g_batches;

std::optional<pyjson::Json> entry_in(const pyjson::Json& peers, const std::string& name) {
  auto it = peers.find(name);
  if (it == peers.end()) return std::nullopt;
  return *it;
}

}  // namespace

Wg1PeerBatch::Wg1PeerBatch() {
  std::lock_guard lock(g_batches_lock);
  g_batches.push_back(this);
}

Wg1PeerBatch::~Wg1PeerBatch() {
  std::lock_guard lock(g_batches_lock);
  std::erase(g_batches, this);
}

bool Wg1PeerBatch::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::optional<pyjson::Json> Wg1PeerBatch::find(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!open_) return entry_in(*wg1_peers_view(), name);
  if (pending_.contains(name)) return std::nullopt;
  // The view is loaded again whenever this process saved the store meanwhile.
  if (!base_ || base_generation_ != wg1_store_generation()) {
    index_.clear();
    base_.reset();
    std::uint64_t generation = wg1_store_generation();
    std::shared_ptr<const pyjson::Json> peers = wg1_peers_view();
    for (const auto& [key, entry] : peers->get_ref<const pyjson::Json::object_t&>())
      index_.emplace(key, &entry);
    base_ = std::move(peers);
    base_generation_ = generation;
  }
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return *it->second;
}

void Wg1PeerBatch::erase(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (pending_.insert(name).second) erased_.push_back(name);
}

void Wg1PeerBatch::save() {
  std::lock_guard store_lock(wg1_local_db_lock());
  std::lock_guard lock(mutex_);
  save_locked();
}

void Wg1PeerBatch::close() {
  std::lock_guard store_lock(wg1_local_db_lock());
  std::lock_guard lock(mutex_);
  save_locked();
  open_ = false;
}

void Wg1PeerBatch::save_locked() {
  base_.reset();
  index_.clear();
  if (erased_.empty()) return;
  std::vector<std::string> users = std::move(erased_);
  erased_.clear();
  pending_.clear();
  try {
    pyjson::Json peers = wg1_load_peers();
    const std::unordered_set<std::string_view> gone(users.begin(), users.end());
    auto& members = peers.get_ref<pyjson::Json::object_t&>();
    const std::size_t before = members.size();
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](const auto& member) { return gone.contains(member.first); }),
                  members.end());
    if (members.size() == before) return;
    wg1_save_peers(peers);
    wg1_build_conf_from_db();
    wg1_mark_config_dirty();
  } catch (const std::exception& e) {
    for (const std::string& name : users)
      log::error("manage_wg1_user_local_single failed for {}: {}", log::shown(name), e.what());
  }
}

Wg1PeerBatch::Scope::Scope(std::shared_ptr<Wg1PeerBatch> batch)
    : previous_(std::exchange(t_wg1_batch, std::move(batch))) {}

Wg1PeerBatch::Scope::~Scope() {
  t_wg1_batch = std::move(previous_);
}

Wg1PeerBatch* active_wg1_peer_batch() {
  Wg1PeerBatch* batch = t_wg1_batch.get();
  return batch && batch->open() ? batch : nullptr;
}

void save_open_wg1_peer_batches() {
  std::lock_guard store_lock(wg1_local_db_lock());
  std::lock_guard lock(g_batches_lock);
  for (Wg1PeerBatch* batch : g_batches) batch->save();
}

std::optional<pyjson::Json> wg1_peer_entry(const std::string& name) {
  if (Wg1PeerBatch* batch = t_wg1_batch.get()) return batch->find(name);
  return entry_in(*wg1_peers_view(), name);
}

}  // namespace tarvo::wireguard
