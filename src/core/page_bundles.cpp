#include "core/page_bundles.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"

namespace tarvo::core {
namespace {

struct Known {
  double checked = 0;
  std::optional<files::Stamp> stamp;
  std::shared_ptr<const pyjson::Json> names;
};

// The manifest's address names, each a path below the static folder, as page addresses.
std::shared_ptr<const pyjson::Json> read_manifest(const std::string& path) {
  auto names = std::make_shared<pyjson::Json>(pyjson::Json::object());
  std::optional<std::string> text = files::read_real(path);
  if (!text) {
    log::warning("The pages' bundles are not listed: {} cannot be read", path);
    return names;
  }
  try {
    pyjson::Json manifest = pyjson::loads(*text);
    if (!manifest.is_object()) throw std::runtime_error("not an object");
    for (const auto& [name, file] : manifest.items()) {
      if (file.is_string()) (*names)[name] = "/static/" + file.get<std::string>();
    }
  } catch (const std::exception& e) {
    log::warning("The pages' bundles are not listed: {} does not parse ({})", path, e.what());
    names = std::make_shared<pyjson::Json>(pyjson::Json::object());
  }
  return names;
}

}  // namespace

std::shared_ptr<const pyjson::Json> page_bundles(const std::string& static_folder) {
  static std::mutex lock;
  static std::map<std::string, Known, std::less<>> known;
  const std::string path = static_folder + "/" + std::string(BUNDLE_MANIFEST);
  const double now = timeutil::monotonic();
  {
    std::lock_guard hold(lock);
    auto it = known.find(path);
    if (it != known.end() && now - it->second.checked < 1.0) return it->second.names;
  }
  // Examined and read outside the lock.
  std::optional<files::Stamp> stamp = files::stamp_of(path);
  {
    std::lock_guard hold(lock);
    auto it = known.find(path);
    if (it != known.end() && it->second.stamp == stamp) {
      it->second.checked = now;
      return it->second.names;
    }
  }
  std::shared_ptr<const pyjson::Json> names = read_manifest(path);
  std::lock_guard hold(lock);
  known.insert_or_assign(path, Known{now, stamp, names});
  return names;
}

bool content_named_static_file(std::string_view relative) {
  constexpr std::string_view folder = "bundles/";
  if (!relative.starts_with(folder)) return false;
  // The bundles lie flat in their folder.
  const std::string_view file = relative.substr(folder.size());
  return !file.empty() && file.find('/') == std::string_view::npos && !file.starts_with('.') &&
         relative != BUNDLE_MANIFEST;
}

}  // namespace tarvo::core
