#pragma once
// A server on a free loopback port with a router of the test's own, and raw exchanges with it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "http/app.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"
#include "support/temp_root.hpp"

namespace tarvo::http {

class ServerTest : public tarvo::testing::TempRootTest {
 protected:
  ServerTest() : app_(router_) {}

  void start(ServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    options.form.spool_dir = root_.path("/tmp");
    server_ = std::make_unique<Server>(options, [this](Request& r) { return app_.handle(r); });
    server_->start();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  httpclient::Response post(std::string path, std::string body, std::string type) {
    httpclient::Request request;
    request.method = "POST";
    request.url = url(path);
    request.body = std::move(body);
    request.headers.add("Content-Type", std::move(type));
    return client_.send(request);
  }

  Router router_;
  App app_;
  std::unique_ptr<Server> server_;
  httpclient::Client client_;
};

// A route whose answers wait (deferred) until the test gives them.
class WaitingAnswers {
 public:
  void route(Router& router, const std::string& path) {
    router.add({"GET"}, path, path, [this](Request&) {
      Response later;
      later.deferred = [this](Respond respond) {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(respond));
      };
      return later;
    });
  }
  // Whether `count` answers wait, within a few seconds.
  bool waiting(std::size_t count) {
    return tarvo::testing::eventually([&] {
      std::lock_guard lock(mutex_);
      return waiting_.size() == count;
    });
  }
  // Gives every waiting answer: `answer` of its place in the order they began to wait.
  void answer(const std::function<Response(std::size_t)>& answer) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < waiting_.size(); ++i) waiting_[i](answer(i));
  }

 private:
  std::mutex mutex_;
  std::vector<Respond> waiting_;
};

// Raw text written on a fresh connection, and everything read back until the server closes.
inline std::string exchange(std::uint16_t port, const std::string& text) {
  return tarvo::testing::raw_exchange("127.0.0.1", port, text).bytes;
}

// 127.0.0.1 stands for a reverse proxy on the host: never capped.
inline bool from_proxy(const std::string& address) {
  return address == "127.0.0.1";
}

}  // namespace tarvo::http
