#include "core/page_bundles.hpp"

#include <optional>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/stamped_cache.hpp"

namespace tarvo::core {
namespace {

// The manifest's address names, each a path below the static folder, as page addresses.
std::shared_ptr<const pyjson::Json> read_manifest(const std::string& path) {
  auto names = std::make_shared<pyjson::Json>(pyjson::Json::object());
  std::optional<std::string> text = files::read_real(path);
  if (!text) {
    log::warning("The pages' bundles are not listed: {} cannot be read", log::shown(path));
    return names;
  }
  try {
    pyjson::Json manifest = pyjson::loads(*text);
    if (!manifest.is_object()) throw std::runtime_error("not an object");
    for (const auto& [name, file] : manifest.items()) {
      if (file.is_string()) (*names)[name] = "/static/" + file.get<std::string>();
    }
  } catch (const std::exception& e) {
    log::warning("The pages' bundles are not listed: {} does not parse ({})", log::shown(path),
                 e.what());
    names = std::make_shared<pyjson::Json>(pyjson::Json::object());
  }
  return names;
}

}  // namespace

std::shared_ptr<const pyjson::Json> page_bundles(const std::string& static_folder) {
  // Examined at most once a second; a missing manifest is kept as naming nothing until one is
  // there.
  static files::StampedCache<std::shared_ptr<const pyjson::Json>> known({.look_every = 1.0});
  const std::string path = static_folder + "/" + std::string(BUNDLE_MANIFEST);
  return known.get(path, [&path] { return read_manifest(path); });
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
