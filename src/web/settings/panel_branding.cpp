#include "web/settings/panel_branding.hpp"

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/panel_paths.hpp"
#include "core/rules/settings.hpp"
#include "core/setting_limits.hpp"
#include "core/settings.hpp"
#include "core/settings_upkeep.hpp"
#include "core/traffic_state.hpp"
#include "db/error_text.hpp"
#include "http/disk_full.hpp"
#include "http/files.hpp"
#include "web/request/entry.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"
#include "web/settings/logo_image.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;
namespace fs = std::filesystem;

void remove_if_present(const std::string& real_path) {
  std::error_code ec;
  fs::remove(real_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::system_error(ec, "cannot remove " + real_path);
  }
}

}  // namespace

http::Response save_panel_branding(http::Request& request) {
  try {
    std::string title = pytext::strip(request.form().value("panel_title"));
    if (auto refusal = refuse_too_long("panel_title", title, core::SETTING_NAME_MAX)) {
      return *refusal;
    }
    if (auto refused = rules::setting_refusal("panel_title", title, pyjson::Json::object())) {
      return reply(false, *refused, 400);
    }
    std::optional<std::string> logo_url;
    const http::UploadedFile* logo = request.files().get("logo_file");
    if (logo && !logo->filename.empty()) {
      if (!pytext::lower(logo->filename).ends_with(".png")) {
        return reply(false, "Logo must be a PNG file.", 400);
      }
      if (logo->size() > PANEL_LOGO_MAX_BYTES) {
        return reply(false, "Logo file must be under 5MB.", 400);
      }
      std::string png;
      try {
        png = to_rgba_png(std::string(logo->data.view()));
      } catch (const UnreadableImage&) {
        return reply(false, "Invalid or corrupted PNG file.", 400);
      }
      files::ensure_own_dir(core::PERSISTENT_DATA_PATH, 0700);
      files::replace(core::CUSTOM_LOGO_PATH, png, 0644);
      logo_url = "/panel_logo_asset?v=" +
                 std::to_string(static_cast<int64_t>(std::floor(timeutil::now())));
    }
    core::update_settings([&](Json& settings) {
      settings["panel_title"] = title.empty() ? Json() : Json(title);
      if (logo_url) settings["panel_logo_url"] = *logo_url;
      return true;
    });
    return reply(true, "Panel branding saved.", 200);
  } catch (const http::DiskFull& full) {
    return http::disk_full_answer(request, full.needed());
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error, std::string("Error saving panel branding: ") + e.what(),
                         e);
    return reply(false, db::shown_error_text(e), 500);
  }
}

http::Response reset_panel_logo(const std::string& static_folder) {
  try {
    core::update_settings([](Json& settings) {
      settings["panel_logo_url"] = nullptr;
      return true;
    });
    remove_if_present(paths::real(core::CUSTOM_LOGO_PATH));
    remove_if_present(static_folder + "/" + core::LEGACY_LOGO_RELATIVE_PATH);
    return reply(true, "Logo reset to default.", 200);
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error, std::string("Error resetting panel logo: ") + e.what(),
                         e);
    return reply(false, db::shown_error_text(e), 500);
  }
}

http::Response serve_panel_logo_asset(http::Request& request, const Panel& panel) {
  const std::string real = paths::real(core::CUSTOM_LOGO_PATH);
  std::error_code ec;
  if (!fs::exists(real, ec)) return page_not_found(request, panel);
  // The pages name the upload of the moment by its time (?v=): kept as a static image is.
  http::Response reply = http::send_file(request, real, {.content_type = "image/png"});
  reply.cookieless = true;
  reply.headers.set("Cache-Control",
                    "public, max-age=" + std::to_string(http::STATIC_ASSET_MAX_AGE_SECONDS));
  return reply;
}

}  // namespace tarvo::web
