#pragma once
// A wg1 peers store of `entries` users as the panel keeps it: one member per user holding its
// public key and address.
#include <string>

#include "base/pyjson.hpp"

namespace bench {

inline tarvo::pyjson::Json wg1_store(int entries) {
  const std::string key44 = "q8Xb0mJ0Bv2R1uF6f5nVqXz8mB2e3QkqgkYt2nK5OXg=";
  tarvo::pyjson::Json store = tarvo::pyjson::Json::object();
  for (int i = 0; i < entries; ++i) {
    std::string tail = std::to_string(i);
    std::string key = key44.substr(0, key44.size() - 1 - tail.size()) + tail + "=";
    std::string address = "10.201." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
    store["user" + tail] = {{"public_key", key}, {"allowed_ip", address + "/32"}};
  }
  return store;
}

}  // namespace bench
