#include "protocols/l2tp_cisco/file_op_flush.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"

namespace tarvo::l2tp_cisco {
namespace {

using BulkWriter = bool (*)(const FileOpMap&);
using SingleWriter = bool (*)(const std::string&, const FileOp&);

// The map's changes are written or given up here: their tickets go.
void flush_map(const FileOpMap& ops, std::string_view file, BulkWriter bulk, SingleWriter single,
               std::set<std::string>& failed) {
  if (ops.empty()) return;
  if (!bulk(ops)) {
    for (const auto& [username, op] : ops)
      if (!single(username, op)) failed.insert(username);
  }
  for (const auto& [username, op] : ops) release_pending_change(file, username, op.ticket);
}

}  // namespace

std::set<std::string> flush_file_op_collector(const FileOpCollector& collector) {
  std::set<std::string> failed;
  flush_map(collector.l2tp, L2TP_CHAP_SECRETS_PATH, bulk_manage_l2tp_users_local, write_l2tp_change,
            failed);
  flush_map(collector.cisco, CISCO_OCPASSWD_PATH, bulk_manage_cisco_users_local, write_cisco_change,
            failed);
  return failed;
}

std::set<std::string> run_user_ops_chunked(const std::vector<std::string>& usernames,
                                           const std::function<bool(const std::string&)>& op_fn,
                                           size_t chunk_size, size_t concurrency) {
  if (chunk_size == 0) throw std::invalid_argument("chunk_size must be at least 1");
  if (concurrency == 0) throw std::invalid_argument("concurrency must be at least 1");
  std::set<std::string> failed;
  for (size_t start = 0; start < usernames.size(); start += chunk_size) {
    size_t end = std::min(usernames.size(), start + chunk_size);
    FileOpCollector collector;
    std::vector<std::function<bool()>> steps;
    steps.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      steps.emplace_back([&collector, &op_fn, &item = usernames[i]] {
        set_file_op_collector(&collector);
        bool ok = false;
        try {
          ok = op_fn(item);
        } catch (const std::exception& e) {
          log::error("Chunked user operation crashed for {}: {}", log::shown(item), e.what());
        } catch (...) {
          log::error("Chunked user operation crashed for {}: unknown error", log::shown(item));
        }
        set_file_op_collector(nullptr);
        return ok;
      });
    }
    // Without a time budget every step has ended when this returns, so the collector is no
    // longer written to.
    auto results = exec::run_bounded_values<bool>(concurrency, std::move(steps));
    for (size_t i = 0; i < results.size(); ++i)
      if (!results[i].value.value_or(false)) failed.insert(usernames[start + i]);
    failed.merge(flush_file_op_collector(collector));
    std::this_thread::yield();
  }
  return failed;
}

}  // namespace tarvo::l2tp_cisco
