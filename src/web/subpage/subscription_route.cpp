#include "web/subpage/subscription_route.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "subscription/client_detection.hpp"
#include "subscription/device_registration.hpp"
#include "subscription/inbound_endpoints.hpp"
#include "subscription/links.hpp"
#include "subscription/title.hpp"
#include "web/request/entry.hpp"
#include "web/subpage/token.hpp"

namespace tarvo::web {
namespace {

constexpr const char* PLAIN_TEXT = "text/plain; charset=utf-8";
constexpr const char* UPDATE_INTERVAL_HOURS = "6";

std::optional<std::string> header_if_sent(const http::Request& request, const char* name) {
  if (!request.headers.contains(name)) return std::nullopt;
  return request.header(name);
}

void log_client_recognition(const http::Request& request, const std::string& username,
                            bool recognized) {
  try {
    std::optional<std::string> agent = header_if_sent(request, "User-Agent");
    log::debug("[SUB_UA_DEBUG] user={} recognized={} ua={}", log::shown(username),
               recognized ? "True" : "False", agent ? pytext::repr_str(*agent) : "None");
  } catch (const std::exception&) {
    // The fetch goes on without its line.
  }
}

std::string joined(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) {
    if (!text.empty()) text += '\n';
    text += entry;
  }
  return text;
}

// The device gate: false when x-hwid names a new device beyond the user's limit.
bool device_admitted(http::Request& request, db::UnitOfWork& uow, const core::User& user) {
  const std::string hwid = request.header("x-hwid");
  if (hwid.empty()) return true;
  return subscription::register_or_check_user_hwid(
      uow, user, pytext::strip(hwid),
      {header_if_sent(request, "x-device-os"), header_if_sent(request, "x-ver-os"),
       header_if_sent(request, "x-device-model")});
}

http::Response client_reply(http::Request& request, db::UnitOfWork& uow, core::User& user,
                            const SubpageServices& services) {
  if (!device_admitted(request, uow, user)) {
    std::optional<std::string> notice = subscription::build_singbox_subscription_message_entry(
        openvpn::get_current_domain(), DEVICE_LIMIT_MESSAGE);
    return http::Response(crypto::b64encode(notice.value_or("")), 200, PLAIN_TEXT);
  }
  std::vector<std::string> entries = subscription::get_user_singbox_subscription_links(
      uow, user, subscription::singbox_inbound_addresses(services.server_ip_probe_address));
  const std::string agent = request.header("User-Agent");
  if (subscription::is_v2rayng(agent)) {
    std::optional<std::string> info =
        subscription::build_singbox_subscription_info_entry(user, openvpn::get_current_domain());
    if (info && !info->empty()) entries.insert(entries.begin(), *info);
  }
  http::Response reply(crypto::b64encode(joined(entries)), 200, PLAIN_TEXT);
  reply.headers.set("Profile-Update-Interval", UPDATE_INTERVAL_HOURS);
  try {
    reply.headers.set("Subscription-Userinfo", subscription_userinfo(user));
  } catch (const std::exception& e) {
    log::error("user_subpage: Subscription-Userinfo failed for {}: {}", log::shown(user.username),
               e.what());
  }
  try {
    std::optional<std::string> title = subscription::build_singbox_subscription_title(user);
    if (title && !title->empty()) {
      reply.headers.set("Profile-Title", "base64:" + crypto::b64encode(*title));
    }
  } catch (const std::exception& e) {
    log::error("user_subpage: Profile-Title failed for {}: {}", log::shown(user.username),
               e.what());
  }
  return reply;
}

}  // namespace

std::string subscription_userinfo(const core::User& user) {
  // upload= is what the servers received from the user, download= what they sent the user.
  std::string info = "upload=" + std::to_string(user.upload_bytes.value_or(0)) +
                     "; download=" + std::to_string(user.download_bytes.value_or(0));
  if (user.data_limit && *user.data_limit != 0) {
    const double unit = user.data_limit_unit == "MB" ? 1048576.0 : 1073741824.0;
    info += "; total=" + std::to_string(static_cast<int64_t>(*user.data_limit * unit));
  }
  if (user.expiry_date) {
    info +=
        "; expire=" + std::to_string(static_cast<int64_t>(timeutil::to_epoch(*user.expiry_date)));
  }
  return info;
}

namespace {

// The key of a client's reply that may be kept: a client's fetch without a device id reads
// nothing it writes, so a reply made a moment ago for the same name, token and kind of client
// is the same reply. "" for any other fetch, and while the token limits refuse the client's
// check of the name and token.
std::string kept_reply_key(const http::Request& request, const SubpageServices& services,
                           const SubpagePath& path) {
  const std::string agent = request.header("User-Agent");
  if (!services.client_replies || !request.header("x-hwid").empty() ||
      !subscription::wants_singbox_subscription(agent) ||
      subpage_token_locked(request, services.secret_key, path.username, path.token)) {
    return "";
  }
  return path.username + '\n' + path.token + '\n' + (subscription::is_v2rayng(agent) ? "v" : "-");
}

}  // namespace

bool user_subpage_reply_kept(const http::Request& request, const SubpageServices& services) {
  if (!request.view_args.contains("token") || !request.view_args.contains("username")) {
    return false;
  }
  const std::string key = kept_reply_key(
      request, services, {request.view_args["token"], request.view_args["username"]});
  return !key.empty() &&
         services.client_replies->holds(key, services.panel.db().commits(), timeutil::monotonic());
}

http::Response user_subpage(http::Request& request, const SubpageServices& services) {
  const SubpagePath path{request.view_args["token"], request.view_args["username"]};
  db::Database& db = services.panel.db();
  // Read before the database is: a unit that commits after this makes the reply stale.
  const std::uint64_t commits = db.commits();
  const double started = timeutil::monotonic();
  const std::string kept_key = kept_reply_key(request, services, path);
  if (!kept_key.empty()) {
    if (std::optional<http::Response> kept =
            services.client_replies->find(kept_key, commits, started)) {
      admit_kept_reply_client(request, services.secret_key, path.username, path.token);
      log_client_recognition(request, path.username, true);
      return std::move(*kept);
    }
  }
  db::UnitOfWork uow(db);
  TokenCheck check =
      check_subpage_token(uow, request, services.secret_key, path.username, path.token);
  if (check.outcome == TokenCheck::Outcome::no_user) return page_not_found(request, services.panel);
  const bool client = subscription::wants_singbox_subscription(request.header("User-Agent"));
  if (check.outcome == TokenCheck::Outcome::refused) {
    // A client app keeps its bare refusal; a person gets a page that says what went wrong.
    if (client) return http::Response("Invalid URL", 403);
    return services.panel.render(request, "subpage/invalid_link.html", pyjson::Json::object(), 403);
  }
  log_client_recognition(request, path.username, client);
  if (!client) return render_subpage(request, uow, *check.user, path, services);
  http::Response reply = client_reply(request, uow, *check.user, services);
  if (!kept_key.empty()) services.client_replies->store(kept_key, commits, started, reply);
  return reply;
}

}  // namespace tarvo::web
