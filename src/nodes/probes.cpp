#include "nodes/probes.hpp"

#include <functional>
#include <vector>

#include "base/exec.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "nodes/status_cache.hpp"

namespace tarvo::nodes {
namespace {

constexpr std::size_t kSweepWidth = 5;

std::string ping_once(const std::string& address) {
  proc::Result r = proc::run({"ping", "-c", "1", "-W", "1", address}, {.timeout = 2});
  if (!r.started) return "error";
  if (r.timed_out) return "offline";
  return r.exit_code == 0 ? "online" : "offline";
}

}  // namespace

std::string check_single_node_status(const core::Node& node) {
  std::string result = ping_once(node.ip_address);
  update_node_status(node.id, [&](pyjson::Json& record) {
    pyjson::Json previous = record;
    record = pyjson::Json::object();
    record["status"] = result;
    record["last_checked"] = timeutil::isoformat(timeutil::now_local());
    if (result == "online") {
      record["last_success"] = timeutil::isoformat(timeutil::now_local());
      record["retry_count"] = 0;
    } else {
      auto last = previous.find("last_success");
      record["last_success"] = last != previous.end() ? *last : pyjson::Json();
      record["retry_count"] = retry_count_of(previous) + 1;
    }
    return 0;
  });
  return result;
}

void check_all_nodes_status(db::Database& db) {
  std::vector<core::Node> all;
  {
    db::UnitOfWork uow(db);
    all = core::nodes().select(uow);
  }
  std::vector<std::function<void()>> pings;
  for (const core::Node& node : all) {
    pings.push_back([node] { check_single_node_status(node); });
  }
  exec::run_bounded(kSweepWidth, std::move(pings));
}

int64_t get_active_nodes_count(db::Database& db) {
  db::UnitOfWork uow(db);
  return core::nodes().count(uow, "WHERE status = :s", {{"s", std::string("online")}});
}

}  // namespace tarvo::nodes
