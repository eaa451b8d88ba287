#pragma once
// Shared set-up of the router traffic tests: the tables on a fresh database, the traffic figures
// in memory back to empty, the manual clock, a fake of the local sing-box connection API on a
// loopback address of 127.0.235.x, and helpers for inbounds, WireGuard ranges and connection
// records.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/model_servers.hpp"
#include "core/routing_traffic_memory.hpp"
#include "core/schema_upkeep.hpp"
#include "protocols/singbox/singbox_config.hpp"
#include "protocols/singbox/singbox_paths.hpp"
#include "protocols/singbox/singbox_snapshot.hpp"
#include "support/db_engines.hpp"
#include "support/http_server.hpp"

namespace tarvo::router::testing {

using pyjson::Json;

// GET /connections answered with the body set last (status, delay); `on_request` runs first.
class FakeConnections {
 public:
  explicit FakeConnections(const std::string& address)
      : server_([this](const tarvo::testing::HttpRequest& r) { return answer(r); }, address) {}
  void set(const Json& reply) { set_raw(reply.dump()); }
  void set_raw(std::string body, int status = 200, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    status_ = status;
    delay_ = delay;
  }
  void on_request(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::string base() const { return server_.url(""); }
  size_t requests() const { return server_.request_count(); }

 private:
  tarvo::testing::HttpReply answer(const tarvo::testing::HttpRequest& r) {
    std::lock_guard lock(mutex_);
    if (hook_) hook_();
    if (r.path != "/connections") return {.status = 404};
    auto reply = tarvo::testing::HttpReply::json(body_, status_);
    reply.delay = delay_;
    return reply;
  }
  std::mutex mutex_;
  std::string body_ = R"({"connections": []})";
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  std::function<void()> hook_;
  tarvo::testing::HttpServer server_;
};

// One connection record as the API lists it.
inline Json conn(const std::string& id, const std::string& type, const std::string& ip,
                 int64_t upload, int64_t download) {
  return {{"id", id},
          {"metadata", {{"network", "tcp"}, {"type", type}, {"sourceIP", ip}}},
          {"upload", upload},
          {"download", download}};
}
inline Json reply_of(Json conns) {
  return {{"downloadTotal", 0}, {"uploadTotal", 0}, {"connections", std::move(conns)}};
}

class TrafficTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    core::create_all_tables(database());
    core::reset_routing_traffic_memory();
    singbox::reset_singbox_clash_conn_cache();
  }
  void TearDown() override {
    singbox::set_singbox_clash_api_base(singbox::SINGBOX_CLASH_API);
    singbox::reset_singbox_clash_conn_cache();
    core::reset_routing_traffic_memory();
    EngineTest::TearDown();
  }

  FakeConnections& start_api(const std::string& address) {
    api_ = std::make_unique<FakeConnections>(address);
    singbox::set_singbox_clash_api_base(api_->base());
    return *api_;
  }

  int64_t inbound(const std::string& tag, const std::string& type = "vless",
                  std::vector<std::string> servers = {}, bool active = true) {
    core::SingboxInbound row;
    row.tag = tag;
    row.type = type;
    row.listen_port = 20000 + static_cast<int>(++inbounds_);
    row.is_active = active;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::singbox_inbounds().insert(uow, row);
      for (const auto& s : servers) core::singbox_servers().add(uow, row.id, s);
    }));
    return row.id;
  }

  void wg_range(const std::string& name, const std::string& subnet) {
    core::WireGuardInstance row;
    row.name = name;
    row.port = 51820 + static_cast<int>(++instances_);
    row.subnet = subnet;
    EXPECT_TRUE(
        accepted([&](db::UnitOfWork& uow) { core::wireguard_instances().insert(uow, row); }));
  }

  static core::RoutingTrafficMemory memory() {
    std::lock_guard lock(core::routing_traffic_lock());
    return core::routing_traffic_memory();
  }
  static void with_memory(const std::function<void(core::RoutingTrafficMemory&)>& change) {
    std::lock_guard lock(core::routing_traffic_lock());
    change(core::routing_traffic_memory());
  }

  std::unique_ptr<FakeConnections> api_;
  int inbounds_ = 0;
  int instances_ = 0;
};

}  // namespace tarvo::router::testing
