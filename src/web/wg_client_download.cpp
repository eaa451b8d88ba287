#include "web/wg_client_download.hpp"

#include <optional>
#include <stdexcept>

#include "base/pytext.hpp"
#include "http/urlcode.hpp"
#include "protocols/wireguard/wg1_file_names.hpp"

namespace tarvo::web {

pyjson::Json wg_main_tunnel_entry(const pyjson::Json& settings, const std::string& endpoint_id) {
  auto list = settings.find("tunnel_profiles");
  if (list == settings.end() || !list->is_array()) return nullptr;
  for (const pyjson::Json& entry : *list) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    const std::string text =
        id == entry.end() ? "None" : wireguard::wg1_name_text(*id).value_or("None");
    if (text == endpoint_id) return entry;
  }
  return nullptr;
}

int64_t wg_endpoint_row_id(const std::string& endpoint_id) {
  std::optional<int64_t> id = pytext::to_int(endpoint_id);
  if (!id) throw std::invalid_argument("endpoint id is not an integer");
  return *id;
}

http::Response wg_conf_attachment(const std::string& text, const std::string& file_name) {
  http::Response reply(text, 200, "application/octet-stream");
  reply.headers.set("Content-Disposition",
                    "attachment; filename=\"" + wireguard::wg1_ascii_file_name(file_name) +
                        "\"; filename*=UTF-8''" + http::url_quote(file_name, ""));
  return reply;
}

}  // namespace tarvo::web
