/*
 * Keeps a set of node ids in a JSON file and reads it afresh whenever it is needed, so no copy in
 * memory can drift from it. An update loads the set, changes it and replaces the whole file, all
 * under one mutex.
 */
#include "users/crl_backlog.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/pyjson.hpp"

namespace tarvo::users {
namespace {

std::mutex g_lock;

// The marked ids; nothing when the file exists but is not a list of integers.
std::optional<std::set<int64_t>> load() {
  // The caller holds g_lock, since load takes no lock itself. A missing file gives an empty set,
  // so no node is marked.
  std::optional<std::string> text = files::read_own(CRL_BACKLOG_PATH);
  std::set<int64_t> ids;
  if (!text) return ids;
  try {
    pyjson::Json list = pyjson::loads(*text);
    if (!list.is_array()) throw std::invalid_argument("not a list");
    for (const pyjson::Json& id : list) {
      // One bad entry discards the whole list: [3, "7"] gives nothing, not {3}.
      if (!id.is_number_integer()) throw std::invalid_argument("not a node id");
      ids.insert(id.get<int64_t>());
    }
  } catch (const std::exception& e) {
    log::error("{} cannot be read ({}); every node counts as behind", CRL_BACKLOG_PATH, e.what());
    return std::nullopt;
  }
  return ids;
}

}  // namespace

void set_crl_behind(const std::vector<int64_t>& node_ids, bool behind) {
  if (node_ids.empty()) return;
  std::lock_guard guard(g_lock);
  std::optional<std::set<int64_t>> ids = load();
  if (!ids) return;
  const std::set<int64_t> before = *ids;
  for (int64_t id : node_ids) {
    if (behind) {
      ids->insert(id);
    } else {
      ids->erase(id);
    }
  }
  // Clearing 5 from {3, 7} changes nothing, so the file is not rewritten.
  if (*ids == before) return;
  pyjson::Json list = pyjson::Json::array();
  for (int64_t id : *ids) list.push_back(id);
  files::ensure_own_dir("/root/instance", 0700);
  files::replace(CRL_BACKLOG_PATH, pyjson::dumps(list), 0600);
}

bool crl_behind(int64_t node_id) {
  std::lock_guard guard(g_lock);
  std::optional<std::set<int64_t>> ids = load();
  return !ids || ids->count(node_id) > 0;
}

}  // namespace tarvo::users
