#pragma once
// A wg1 peers store of `entries` users as the panel keeps it: one member per user holding its
// public key and address.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace bench {

inline tarvo::pyjson::Json wg1_store(int entries) {
  const std::string key44 = "q8Xb0mJ0Bv2R1uF6f5nVqXz8mB2e3QkqgkYt2nK5OXg=";
  tarvo::pyjson::Json store = tarvo::pyjson::Json::object();
  for (int i = 0; i < entries; ++i) {
    std::string tail = std::to_string(i);
    // A fixed width, so that no two users' keys meet ("1" + "100" and "1100").
    const std::string digits = std::string(7 - tail.size(), '0') + tail;
    std::string key = key44.substr(0, key44.size() - 1 - digits.size()) + digits + "=";
    std::string address = "10.201." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
    store["user" + tail] = {{"public_key", key}, {"allowed_ip", address + "/32"}};
  }
  return store;
}

// A throw-away root holding wg1_base.conf and a store of `entries` users, the process's root
// while it lives.
class Wg1Root {
 public:
  explicit Wg1Root(int entries) {
    namespace wg = tarvo::wireguard;
    std::string tmpl = (std::filesystem::temp_directory_path() / "wg1-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    tarvo::paths::set_root(dir_);
    tarvo::files::ensure_dir(wg::WG1_DIR, 0700);
    tarvo::files::replace(wg::WG1_BASE,
                          "[Interface]\nPrivateKey = x\nAddress = 10.201.201.1/16\n"
                          "ListenPort = 51821\n",
                          0600);
    wg::wg1_save_peers(wg1_store(entries));
  }
  ~Wg1Root() {
    tarvo::paths::set_root("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Wg1Root(const Wg1Root&) = delete;
  Wg1Root& operator=(const Wg1Root&) = delete;

 private:
  std::string dir_;
};

}  // namespace bench
