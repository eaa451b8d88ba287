#pragma once
// Shared set-up of the live sing-box tests: a temporary root with a configuration file, a fake
// Clash API (GET /connections, DELETE /connections/<id>) on a loopback address of its own, the
// manual clock, and every in-memory state of the live readers back to empty.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "protocols/singbox/access_log.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/guard.hpp"
#include "protocols/singbox/sessions.hpp"
#include "protocols/singbox/shared_sessions.hpp"
#include "protocols/singbox/snapshot.hpp"
#include "protocols/singbox/stats.hpp"
#include "support/http_server.hpp"
#include "support/temp_root.hpp"

namespace tarvo::singbox::testing {

using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;

inline void reset_live_state() {
  reset_singbox_clash_conn_cache();
  reset_singbox_clash_user_attr();
  reset_singbox_v2ray_stats_cache();
  reset_singbox_shared_state();
  reset_singbox_conn_first_seen();
  reset_singbox_kill_strikes();
  reset_singbox_ip_user_map_cache();
  reset_singbox_clash_secret_cache();
  reset_singbox_v2ray_api_support_cache();
}

// The fake Clash API: answers GET /connections with the current body (or a status), and
// DELETE /connections/<id> with 204 unless told otherwise for that path.
class FakeClash {
 public:
  explicit FakeClash(const std::string& address)
      : server_([this](const HttpRequest& r) { return answer(r); }, address) {}

  void set_snapshot(const pyjson::Json& snapshot) { set_body(snapshot.dump()); }
  void set_body(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    status_ = status;
  }
  void set_delete_status(const std::string& path, int status) {
    std::lock_guard lock(mutex_);
    delete_status_[path] = status;
  }
  HttpServer& server() { return server_; }
  std::string base() const { return server_.url(""); }

  // Requests of one method, in arrival order.
  std::vector<HttpRequest> requests(const std::string& method) const {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  std::vector<std::string> deleted_paths() const {
    std::vector<std::string> out;
    for (auto& r : requests("DELETE")) out.push_back(r.path);
    return out;
  }

 private:
  HttpReply answer(const HttpRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.method == "GET" && r.path == "/connections") {
      HttpReply reply = HttpReply::json(body_, status_);
      return reply;
    }
    if (r.method == "DELETE" && r.path.rfind("/connections/", 0) == 0) {
      auto it = delete_status_.find(r.path);
      return HttpReply{.status = it == delete_status_.end() ? 204 : it->second};
    }
    return HttpReply{.status = 404};
  }

  mutable std::mutex mutex_;
  std::string body_ = "{\"connections\": []}";
  int status_ = 200;
  std::map<std::string, int> delete_status_;
  HttpServer server_;
};

// 2026-08-09 10:40:00 UTC.
inline constexpr double kNow = 1786272000.0;

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::use_manual_clock(kNow);
    reset_live_state();
  }
  void TearDown() override {
    set_singbox_clash_api_base(SINGBOX_CLASH_API);
    reset_live_state();
    timeutil::use_system_clock();
  }

  // Starts the fake API on a loopback address of this test's range (any free port).
  FakeClash& start_clash(const std::string& address = "127.0.83.1") {
    clash_ = std::make_unique<FakeClash>(address);
    set_singbox_clash_api_base(clash_->base());
    return *clash_;
  }

  void write_config(const pyjson::Json& cfg) {
    root_.write(SINGBOX_CONFIG_PATH, pyjson::dumps(cfg, {.indent = 2, .ensure_ascii = false}));
  }

  tarvo::testing::TempRoot root_;
  std::unique_ptr<FakeClash> clash_;
};

// An inbound of the configuration with the given users.
inline pyjson::Json inbound(const std::string& type, const std::string& tag,
                            std::vector<std::string> users, int port = 0) {
  pyjson::Json ib = {{"type", type}, {"tag", tag}};
  if (port) ib["listen_port"] = port;
  pyjson::Json list = pyjson::Json::array();
  for (auto& u : users) list.push_back({{"name", u}, {"uuid", "id-" + u}});
  ib["users"] = list;
  return ib;
}

inline pyjson::Json config_with(std::vector<pyjson::Json> inbounds) {
  pyjson::Json cfg = {{"log", {{"level", "info"}}}};
  cfg["inbounds"] = inbounds;
  cfg["outbounds"] = pyjson::Json::array({{{"type", "direct"}, {"tag", "direct"}}});
  return cfg;
}

// A connection of the snapshot.
inline pyjson::Json conn(const std::string& id, const std::string& type, const std::string& ip,
                         std::optional<std::string> inbound_user = std::nullopt, int64_t upload = 0,
                         int64_t download = 0, const std::string& start = "2026-08-09T10:39:00Z") {
  pyjson::Json meta = {{"type", type}, {"sourceIP", ip}, {"sourcePort", "40000"}};
  if (inbound_user) meta["inboundUser"] = *inbound_user;
  return {
      {"id", id}, {"metadata", meta}, {"upload", upload}, {"download", download}, {"start", start}};
}

inline pyjson::Json snapshot_of(std::vector<pyjson::Json> conns) {
  pyjson::Json s = pyjson::Json::object();
  s["downloadTotal"] = 0;
  s["connections"] = conns;
  return s;
}

}  // namespace tarvo::singbox::testing
