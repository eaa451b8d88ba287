#include "maintenance/self_update/update_server.hpp"

#include <chrono>
#include <mutex>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"

namespace tarvo::self_update {
namespace {

std::mutex source_mutex;
std::string& source() {
  static std::string url;
  return url;
}

std::optional<std::string> text_of(const pyjson::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void set_update_server_url(std::string url) {
  std::lock_guard lock(source_mutex);
  source() = std::move(url);
}

std::string update_server_url() {
  std::lock_guard lock(source_mutex);
  return source();
}

std::string latest_release_url() {
  std::string base = update_server_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? "" : base + LATEST_RELEASE_PATH;
}

std::optional<UpdateInfo> fetch_update_info() {
  const std::string url = latest_release_url();
  if (url.empty()) return std::nullopt;
  try {
    httpclient::Request request = httpclient::outside_download(url);
    const auto limit = std::chrono::milliseconds(static_cast<int64_t>(UPDATE_CHECK_TIMEOUT * 1000));
    request.connect_timeout = limit;
    request.read_timeout = limit;
    request.deadline = limit;
    request.max_body_bytes = 1 << 20;
    httpclient::Client client;
    httpclient::Response response = client.send(request);
    if (!response.answered() || response.status != 200) return std::nullopt;
    std::optional<pyjson::Json> doc = response.json();
    if (!doc || !doc->is_object()) return std::nullopt;
    return UpdateInfo{text_of(*doc, "latest_version"), text_of(*doc, "update_url"),
                      text_of(*doc, "sha256")};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tarvo::self_update
