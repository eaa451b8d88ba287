#pragma once
// What the sing-box executable tests share: a temporary root with the panel log, an update
// server over HTTPS on 127.0.237.1 with a throw-away CA (trusted as the extra CA file) whose
// files the test sets per path, the router's sources pointed at it, the waits between attempts
// recorded (and the manual clock moved by them), and helpers for manifests and digests.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "router/singbox_binary.hpp"
#include "router/sources.hpp"
#include "support/http_server.hpp"
#include "support/singbox_standin.hpp"
#include "support/temp_root.hpp"
#include "support/test_ca.hpp"

namespace tarvo::router::testing_support {

using tarvo::testing::HttpReply;
using tarvo::testing::SingboxStandin;

inline constexpr const char* kUpdateAddress = "127.0.237.1";
inline constexpr const char* kManifestPath = "/singbox/manifest.json";
inline constexpr const char* kBinary = "/usr/local/bin/tarvo-singbox";
inline constexpr const char* kStats = "/usr/local/bin/tarvo-singbox-stats";

inline std::string digest(const std::string& bytes) {
  return crypto::sha256_hex(bytes);
}

class UpdateServerTest : public ::testing::Test {
 protected:
  UpdateServerTest()
      : server_([this](const tarvo::testing::HttpRequest& r) { return answer(r); },
                ca_.issue(kUpdateAddress), kUpdateAddress) {}

  void SetUp() override {
    timeutil::use_manual_clock(1710923400);
    root_.write("/usr/local/bin/.keep", "");
    root_.write("/etc/tarvo-singbox/config.json", "{}");
    log::setup_panel_log(root_.path("/panel.log"));
    httpclient::set_extra_ca_file(ca_.ca_file());
    RouterSources sources;
    sources.update_server_url = server_.url("");
    set_router_sources(sources);
    set_singbox_update_pause([this](double seconds) {
      {
        std::lock_guard lock(mutex_);
        waits_.push_back(seconds);
      }
      timeutil::advance(seconds);
      if (on_pause_) on_pause_(seconds);
    });
  }
  void TearDown() override {
    set_singbox_update_pause({});
    set_router_sources({});
    httpclient::set_extra_ca_file("");
    log::reset_for_tests();
    timeutil::use_system_clock();
  }

  // What the server answers on `path` (404 for a path without one).
  void serve(const std::string& path, tarvo::testing::HttpReply reply) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(reply);
  }
  void serve_body(const std::string& path, std::string body) {
    serve(path, tarvo::testing::HttpReply{200, {}, std::move(body)});
  }
  void serve_manifest(const pyjson::Json& manifest) {
    serve(kManifestPath, tarvo::testing::HttpReply::json(pyjson::dumps(manifest)));
  }
  // A manifest entry for a file served at `path` with the given digest text.
  pyjson::Json entry(const std::string& path, const std::string& sha256) const {
    return {{"url", server_.url(path)}, {"sha256", sha256}};
  }
  // The requests for one path so far.
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }
  std::vector<double> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  std::string panel_log() const { return root_.read("/panel.log"); }

  tarvo::testing::TempRoot root_;
  tarvo::testing::TestCa ca_;
  std::function<void(double)> on_pause_;  // runs inside each recorded wait

 private:
  tarvo::testing::HttpReply answer(const tarvo::testing::HttpRequest& request) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(request.path);
    if (it == files_.end()) return {404, {}, "not found"};
    return it->second;
  }

  mutable std::mutex mutex_;
  std::map<std::string, tarvo::testing::HttpReply> files_;
  std::vector<double> waits_;

 protected:
  tarvo::testing::HttpServer server_;
};

}  // namespace tarvo::router::testing_support
