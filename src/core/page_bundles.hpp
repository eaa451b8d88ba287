#pragma once
// The pages' bundles: the scripts and styles each page loads, built with the front end under
// names that change with their content (static/bundles/), and the manifest naming them.
#include <memory>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::core {

// Where the front-end build writes the manifest, below the static folder.
inline constexpr std::string_view BUNDLE_MANIFEST = "bundles/manifest.json";

// The bundles' addresses by their names in the manifest ({"users_js":
// "/static/bundles/users-<digest>.js", ...}), for the templates as BUNDLES. The manifest below
// the static folder (a real path) is read again when it changes, and examined at most once a
// second; a manifest that is missing or cannot be read gives no names (logged once per
// change), so that a page still renders without its bundles.
std::shared_ptr<const pyjson::Json> page_bundles(const std::string& static_folder);

// The static folder's files that are named by their content (a bundle and the fonts its
// styles name, flat in bundles/ beside the manifest): a client may keep them for good.
bool content_named_static_file(std::string_view relative);

}  // namespace tarvo::core
