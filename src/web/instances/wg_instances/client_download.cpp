/*
 * Steps shared by the handlers that send a WireGuard client file. A handler starts with
 * admit_wg_download and goes on only when no refusal came back, then finds its endpoint, has host
 * and key checked, and finally wraps the finished text as an attachment. Expected failures come
 * back as values for the handler to return; only an endpoint id that is no integer throws.
 */
#include "web/instances/wg_instances/client_download.hpp"

#include <optional>
#include <stdexcept>

#include "base/pytext.hpp"
#include "core/safe_names.hpp"
#include "http/urlcode.hpp"
#include "protocols/wireguard/wg1/file_names.hpp"
#include "web/request/entry.hpp"
#include "web/subpage/token.hpp"

namespace tarvo::web {

WgDownloadAdmission admit_wg_download(http::Request& request, const SubpageServices& services,
                                      db::UnitOfWork& uow) {
  WgDownloadAdmission out;
  const std::string* emoji = request.args().get("emoji");
  // Only a missing parameter or exactly "1" keeps names as written, so "?emoji=" and "?emoji=true"
  // both switch to ASCII.
  out.use_emoji = !emoji || *emoji == "1";
  const std::string& username = request.view_args["username"];
  // Checked before the name is handed on to the token check and its user lookup.
  if (!core::is_safe_username(username)) {
    out.refusal = page_not_found(request, services.panel);
    return out;
  }
  TokenCheck check =
      check_subpage_token(uow, request, services.secret_key, username, request.view_args["token"]);
  if (check.outcome == TokenCheck::Outcome::no_user) {
    out.refusal = page_not_found(request, services.panel);
  } else if (check.outcome == TokenCheck::Outcome::refused) {
    out.refusal = http::Response("Invalid URL", 403);
  } else {
    out.user = std::move(check.user);
  }
  return out;
}

pyjson::Json wg_main_tunnel_entry(const pyjson::Json& settings, const std::string& endpoint_id) {
  auto list = settings.find("tunnel_profiles");
  if (list == settings.end() || !list->is_array()) return nullptr;
  for (const pyjson::Json& entry : *list) {
    // A malformed entry is skipped, so it does not hide a valid one after it.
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

std::optional<http::Response> wg_endpoint_refusal(const std::string& host,
                                                  const std::optional<std::string>& server_key) {
  if (host.empty()) return http::Response("Invalid host", 500);
  // Once this check has passed, the caller may dereference the key.
  if (!server_key || server_key->empty()) {
    return http::Response("Server WireGuard public key not available", 500);
  }
  return std::nullopt;
}

http::Response wg_conf_attachment(const std::string& text, const std::string& file_name) {
  http::Response reply(text, 200, "application/octet-stream");
  // A browser saves the file under filename* where it reads it (RFC 6266), others under
  // filename: both name the one file wg-quick brings up, so both carry the short name.
  const std::string name = wireguard::wg1_interface_file_name(file_name);
  // The shortened name has no quotes, backslashes or spaces, so it can stand between the quotes
  // without escaping.
  reply.headers.set("Content-Disposition", "attachment; filename=\"" + name +
                                               "\"; filename*=UTF-8''" + http::url_quote(name, ""));
  return reply;
}

}  // namespace tarvo::web
