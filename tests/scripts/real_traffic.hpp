#pragma once
// Traffic through a real tunnel and what the panel makes of it: a source in the server's
// namespace that sends a fixed amount to whoever connects, the client's fetch of it, and the
// panel's view of the user afterwards.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "support/panel_client.hpp"
#include "support/traffic_source.hpp"
#include "support/vpn_namespaces.hpp"

namespace tarvo::testing {

// The bytes the client received from the source at address:port through the tunnel.
inline int64_t fetch_from_client(const VpnNamespaces& net, const std::string& address, int port) {
  proc::Result r = net.in_client({"bash", "-c", "exec 3<>\"/dev/tcp/$1/$2\" && wc -c <&3", "bash",
                                  address, std::to_string(port)},
                                 60);
  if (!r.ok()) {
    ADD_FAILURE() << "fetch through the tunnel: " << r.out << r.err;
    return -1;
  }
  return std::stoll(r.out);
}

// The REST API as automation uses it, with a key made by the signed-in admin.
class ApiKey {
 public:
  ApiKey(PanelClient& browser, int port) : port_(port) {
    pyjson::Json made = browser.json_of(browser.send(
        "POST", "/api/v1/apikeys", R"({"description": "real clients"})", "application/json"));
    if (!made["key"].is_string())
      ADD_FAILURE() << made.dump();
    else
      key_ = made["key"].get<std::string>();
  }
  pyjson::Json send(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    PanelClient automation(port_);
    httpclient::Response r = automation.send(
        method, path, body, body.empty() ? "" : "application/json", {{"X-API-KEY", key_}});
    return automation.json_of(r);
  }
  pyjson::Json post(const std::string& path, const std::string& body) {
    return send("POST", path, body);
  }

 private:
  int port_;
  std::string key_;
};

// Where the user's wg1 client file downloads, as the API lists it ("" with a failure when it
// lists none).
inline std::string wg1_download_url(ApiKey& key, const std::string& user) {
  pyjson::Json files = key.send("GET", "/api/v1/users/" + user + "/wg1_files");
  if (!files["servers"].is_array() || files["servers"].empty()) {
    ADD_FAILURE() << files.dump();
    return "";
  }
  return files["servers"][0]["download_url"].get<std::string>();
}

// The panel's view of a user who downloaded kDownloadBytes in a live session of `protocol`:
// the session is listed, and once a reading of the traffic has passed, the download holds at
// least what was fetched (the bytes moved before the panel's first reading of the session
// included) and the upload far less.
template <typename Fixture>
void expect_counted(Fixture& t, ApiKey& key, const std::string& user, const std::string& protocol) {
  using namespace std::chrono_literals;
  pyjson::Json listed;
  EXPECT_TRUE(poll_until(
      [&] {
        listed = t.connections(user);
        for (const auto& entry : listed.value("connections", pyjson::Json::array())) {
          if (entry.value("protocol", "") == protocol) return true;
        }
        return false;
      },
      60s, 1s))
      << listed.dump();
  pyjson::Json status;
  int64_t down = 0, up = 0;
  EXPECT_TRUE(poll_until(
      [&] {
        status = t.api("GET", "/get_online_status");
        for (const auto& row : status) {
          if (row.value("username", "") != user) continue;
          down = row.value("bytes_received", int64_t{0});
          up = row.value("bytes_sent", int64_t{0});
          return row.value("active", int64_t{0}) >= 1 && down >= kDownloadBytes;
        }
        return false;
      },
      90s, 1s))
      << status.dump() << t.panel_log();
  EXPECT_GE(down, kDownloadBytes) << status.dump();
  EXPECT_LT(up, kDownloadBytes / 4) << status.dump();
  pyjson::Json details = key.send("GET", "/api/v1/users/" + user);
  EXPECT_GE(details.value("download_bytes", int64_t{0}), kDownloadBytes) << details.dump();
}

}  // namespace tarvo::testing
