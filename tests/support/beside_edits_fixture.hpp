#pragma once
// Background work on many users beside the users' own changes through the real HTTP routes, on
// both engines: users on OpenVPN, L2TP and Cisco with their main-server files, requests sent many
// at once (each thread on a client of its own), and the check that in the end every user's
// OpenVPN per-client file, L2TP and Cisco lines and wg1 peer agree with its row.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/openvpn/paths.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "user_route_fixture.hpp"

namespace tarvo::app::testing {

class BesideEditsTest : public UserRouteTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }

  static std::string name_of(int i) { return "u" + std::to_string(1000 + i); }
  static std::vector<std::string> names_of(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(name_of(i));
    return names;
  }

  // `count` users on OpenVPN, L2TP and Cisco (and wg1 with `wg1`, the main server's wg1 then set
  // up), their main-server files as `on` says.
  void users_with(int count, std::optional<int64_t> owner, bool on,
                  const std::function<void(core::User&)>& edit, bool wg1 = false) {
    std::string chap = l2tp_cisco::L2TP_CHAP_SECRETS_HEADER, oc;
    pyjson::Json peers = pyjson::Json::object();
    for (int i = 0; i < count; ++i) {
      const std::string name = name_of(i);
      const std::string key = crypto::b64encode(std::string(32, static_cast<char>('A' + i % 26)) +
                                                std::to_string(1000 + i))
                                  .substr(0, 43) +
                              "=";
      const std::string address =
          "10.201." + std::to_string(i / 200) + "." + std::to_string(2 + i % 200);
      user(name, owner, [&](core::User& u) {
        u.enable_openvpn = true;
        u.enable_l2tp = true;
        u.l2tp_password = "l2tp-" + name;
        u.enable_cisco = true;
        u.cisco_password = "cisco-" + name;
        if (wg1) {
          u.enable_wg1 = true;
          u.wg1_private_key = "private-" + key;
          u.wg1_public_key = key;
          u.wg1_ip = address;
        }
        edit(u);
      });
      if (!on) continue;
      root().write(std::string(openvpn::CCD_DIR) + "/" + name, "");
      chap += "\"" + name + "\" l2tpd \"l2tp-" + name + "\" *\n";
      oc += name + ":*:$6$x\n";
      if (wg1) peers[name] = {{"public_key", key}, {"allowed_ip", address + "/32"}};
    }
    root().write(l2tp_cisco::L2TP_CHAP_SECRETS_PATH, chap);
    root().write(l2tp_cisco::CISCO_OCPASSWD_PATH, oc);
    if (wg1) {
      root().write(wireguard::WG1_BASE, "[Interface]\nPrivateKey = x\n");
      root().write(wireguard::WG1_PEERS_DB, pyjson::dumps(peers));
    }
  }

  using RequestOf = std::function<httpclient::Request(const std::string&)>;

  // The requests `steps` for every name, one after the other for each name, `parallel` names at
  // once, each thread on a client of its own; the names of which an answer was not a 200 (with
  // "success" where it says), each with the step's number.
  std::set<std::string> send_all(const std::vector<std::string>& names, int parallel,
                                 const std::vector<RequestOf>& steps) {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::set<std::string> refused;
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t) {
      threads.emplace_back([&] {
        httpclient::Client client;
        for (std::size_t i = next++; i < names.size(); i = next++) {
          for (std::size_t step = 0; step < steps.size(); ++step) {
            httpclient::Request request = steps[step](names[i]);
            request.read_timeout = std::chrono::seconds(300);
            const httpclient::Response response = client.send(request);
            const auto json = response.json();
            if (response.status != 200 || !json || !json->value("success", true)) {
              std::lock_guard lock(mutex);
              refused.insert(names[i] + " step " + std::to_string(step + 1) + ": " +
                             std::to_string(response.status) + " " + response.body);
            }
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return refused;
  }
  std::set<std::string> send_all(const std::vector<std::string>& names, int parallel,
                                 const RequestOf& request_of) {
    return send_all(names, parallel, std::vector<RequestOf>{request_of});
  }

  // The renewal of the admin's page.
  RequestOf renewal() {
    return [this](const std::string& name) {
      httpclient::Request request;
      request.method = "POST";
      request.url = base() + "/renew_user/" + name;
      request.headers.add("X-CSRFToken", kToken);
      request.headers.add("Cookie", cookie(admin()));
      return request;
    };
  }
  // An edit of the REST API with `key` (the main admin's when empty) sending `body`.
  RequestOf rest_edit(const std::string& key, const std::string& body) {
    return [this, key, body](const std::string& name) {
      httpclient::Request request;
      request.method = "PUT";
      request.url = base() + "/api/v1/users/" + name;
      request.body = body;
      request.headers.add("Content-Type", "application/json");
      request.headers.add("X-API-KEY", key);
      return request;
    };
  }
  // The REST API's on/off switch with `key`.
  RequestOf rest_toggle(const std::string& key) {
    return [this, key](const std::string& name) {
      httpclient::Request request;
      request.method = "POST";
      request.url = base() + "/api/v1/users/" + name + "/toggle";
      request.headers.add("X-API-KEY", key);
      return request;
    };
  }

  // Runs the batch on a thread of its own while `beside` runs, and waits for both.
  static void beside_batch(const std::function<void()>& batch,
                           const std::function<void()>& beside) {
    std::thread running(batch);
    beside();
    running.join();
  }

  // The users whose main-server files disagree with their row (on: no disable end stored; L2TP and
  // Cisco lines only where switched on), each with what its files hold; and the users that are on.
  struct Agreement {
    std::vector<std::string> apart;
    std::set<std::string> on;
  };
  Agreement agreement(const std::vector<std::string>& names) {
    Agreement out;
    const std::string chap = root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH);
    const std::string oc = root().read(l2tp_cisco::CISCO_OCPASSWD_PATH);
    const pyjson::Json peers = root().exists(wireguard::WG1_PEERS_DB)
                                   ? pyjson::loads(root().read(wireguard::WG1_PEERS_DB))
                                   : pyjson::Json::object();
    for (const std::string& name : names) {
      const core::User row = reload(name);
      const bool on = !row.disabled_until.has_value();
      const bool ccd = root().exists(std::string(openvpn::CCD_DIR) + "/" + name);
      const bool l2tp = chap.find("\"" + name + "\"") != std::string::npos;
      const bool cisco =
          oc.find("\n" + name + ":") != std::string::npos || oc.starts_with(name + ":");
      const bool wg1 = peers.contains(name);
      if (on) out.on.insert(name);
      if (ccd != on || l2tp != (on && row.enable_l2tp) || cisco != (on && row.enable_cisco) ||
          wg1 != (on && row.enable_wg1)) {
        out.apart.push_back(name + (on ? " on" : " off") + ": ccd " + std::to_string(ccd) +
                            ", chap-secrets " + std::to_string(l2tp) + ", ocpasswd " +
                            std::to_string(cisco) + ", wg1 peer " + std::to_string(wg1));
      }
    }
    return out;
  }
  template <typename Lines>
  static std::string joined(const Lines& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }
};

}  // namespace tarvo::app::testing
