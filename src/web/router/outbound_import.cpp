#include "web/router/outbound_import.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/live_rooms.hpp"
#include "core/model/router.hpp"
#include "core/rules/rows.hpp"
#include "router/apply.hpp"
#include "router/outbound_check.hpp"
#include "router/share_links.hpp"
#include "router/subscription.hpp"
#include "web/request/form_readings.hpp"
#include "web/router/replies.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr const char* INVALID_LINK = "Invalid or unsupported link.";

// Sends one progress event to the main admin's room; a failed send is ignored.
class Progress {
 public:
  explicit Progress(http::socketio::Server* live) : live_(live) {}
  void send(Json payload) const {
    if (!live_) return;
    try {
      live_->emit(ROUTING_ADD_PROGRESS_EVENT, payload, std::string(core::ADMIN_NOTIFICATION_ROOM));
    } catch (const std::exception& e) {
      log::warning("Routing: progress event not sent: {}", e.what());
    }
  }
  void stage(const char* name) const { send(Json{{"stage", name}}); }
  void error(const std::string& message) const {
    send(Json{{"stage", "error"}, {"message", message}});
  }

 private:
  http::socketio::Server* live_;
};

// The row of a parsed outbound: its type, the object as stored text, its server and port.
core::RoutingNode node_row(const std::string& tag, const Json& outbound) {
  core::RoutingNode row;
  row.tag = tag;
  auto type = outbound.find("type");
  row.type = type != outbound.end() && type->is_string() ? type->get<std::string>() : "";
  row.config_json = pyjson::dumps(outbound);
  auto server = outbound.find("server");
  row.server = server != outbound.end() && server->is_string() ? server->get<std::string>() : "";
  auto port = outbound.find("server_port");
  row.port = port != outbound.end() && port->is_number_integer() ? port->get<int>() : 0;
  return row;
}

// The first column of the row that is too wide for both engines, as "tag is longer than 50
// characters" (no full stop: it follows the tag in the list of failures); nothing when it fits.
std::optional<std::string> too_wide(const core::RoutingNode& row) {
  try {
    check_text_length("tag", row.tag, ROUTING_TAG_WIDTH);
    check_text_length("server", row.server, ROUTING_SERVER_WIDTH);
  } catch (const std::invalid_argument& e) {
    std::string text = e.what();
    if (text.ends_with('.')) text.pop_back();
    return text;
  }
  return std::nullopt;
}

bool tag_taken(db::Database& db, const std::string& tag) {
  db::UnitOfWork uow(db);
  return core::routing_nodes().count(uow, "WHERE tag = :t", {{"t", tag}}) > 0;
}

// One statement for the whole batch.
void delete_tags(db::Database& db, const std::vector<std::string>& tags) {
  db::UnitOfWork uow(db);
  db::Params params;
  const std::string list = db::in_list("t", tags, params);
  db::execute(uow, "DELETE FROM routing_node WHERE tag IN (" + list + ")", params);
  uow.commit();
}

std::string quoted(const std::string& tag) {
  return "\"" + tag + "\"";
}

std::string summary(std::size_t added, std::size_t skipped, std::size_t failed) {
  std::string text = fmt::format("{} outbound(s) added from subscription.", added);
  if (skipped) text += fmt::format(" {} skipped (tag already exists).", skipped);
  if (failed) text += fmt::format(" {} failed.", failed);
  return text;
}

Json names(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

http::Response add_subscription(const std::string& url, db::Database& db,
                                http::socketio::Server* live) {
  const Progress progress(live);
  log::info("Routing: subscription add requested, url={}", routing_subscription_log_name(url));
  progress.stage("fetching");
  const double started = timeutil::monotonic();
  router::SubscriptionFetch fetched = router::routing_fetch_subscription(url, live);
  log::info("Routing: subscription fetch finished in {:.2f}s, err={}",
            timeutil::monotonic() - started,
            fetched.error ? pytext::repr_str(*fetched.error) : std::string("None"));
  if (fetched.error && !fetched.error->empty()) {
    progress.error(*fetched.error);
    return routing_refusal(*fetched.error);
  }
  const std::vector<std::string> lines = fetched.lines.value_or(std::vector<std::string>{});
  const int64_t total = static_cast<int64_t>(lines.size());
  progress.send(Json{{"stage", "fetched"}, {"total", total}});

  std::set<std::string> existing_tags;
  {
    db::UnitOfWork uow(db);
    for (const core::RoutingNode& node : core::routing_nodes().select(uow)) {
      existing_tags.insert(node.tag);
    }
  }
  std::vector<std::string> added, skipped_dup, failed;
  std::vector<core::RoutingNode> staged;
  int64_t current = 0;
  for (const std::string& line : lines) {
    ++current;
    auto checking = [&](const char* result, const std::string* tag) {
      Json event{{"stage", "checking"}, {"current", current}, {"total", total}};
      if (tag) event["tag"] = *tag;
      event["result"] = result;
      progress.send(std::move(event));
    };
    router::ShareLinkResult parsed = router::routing_parse_node_link(line);
    if (auto* failure = std::get_if<router::ShareLinkFailure>(&parsed)) {
      failed.push_back(failure->message);
      checking("failed", nullptr);
      continue;
    }
    auto* outbound = std::get_if<router::ShareLinkOutbound>(&parsed);
    if (!outbound) {
      failed.push_back(INVALID_LINK);
      checking("failed", nullptr);
      continue;
    }
    const std::string& tag = outbound->tag;
    if (existing_tags.contains(tag)) {
      skipped_dup.push_back(tag);
      checking("duplicate", &tag);
      continue;
    }
    core::RoutingNode row = node_row(tag, outbound->outbound);
    if (std::optional<std::string> wide = too_wide(row)) {
      failed.push_back(quoted(tag) + ": " + *wide);
      checking("failed", &tag);
      continue;
    }
    // Every column by its rule, as the restore takes it.
    if (auto refused = rules::row_refusal(core::routing_nodes(), row)) {
      failed.push_back(quoted(tag) + ": " + refused->message);
      checking("failed", &tag);
      continue;
    }
    auto [ok, text] = router::routing_check_single_outbound(outbound->outbound);
    if (!ok) {
      failed.push_back(quoted(tag) + ": " + text);
      checking("failed", &tag);
      continue;
    }
    staged.push_back(std::move(row));
    existing_tags.insert(tag);
    added.push_back(tag);
    checking("added", &tag);
  }

  if (!added.empty()) {
    progress.stage("applying");
    {
      db::UnitOfWork uow(db);
      uow.begin_write();
      for (core::RoutingNode& row : staged) core::routing_nodes().insert(uow, row);
      uow.commit();
    }
    auto [ok, error] = router::routing_apply_and_reload(db);
    if (!ok) {
      delete_tags(db, added);
      progress.error(error.value_or(""));
      return routing_refusal(
          "sing-box rejected the merged config after adding these outbounds, none were kept: " +
          error.value_or(""));
    }
  }
  progress.send(Json{{"stage", "done"},
                     {"added", added.size()},
                     {"skipped", skipped_dup.size()},
                     {"failed", failed.size()}});
  return http::Response::json(
      Json{{"success", !added.empty()},
           {"message", summary(added.size(), skipped_dup.size(), failed.size())},
           {"added", names(added)},
           {"skipped", names(skipped_dup)},
           {"failed", names(failed)}});
}

http::Response add_single_link(const std::string& link, db::Database& db,
                               http::socketio::Server* live) {
  const Progress progress(live);
  progress.send(Json{{"stage", "checking"}, {"current", 1}, {"total", 1}});
  auto refuse = [&](const std::string& message) {
    progress.error(message);
    return routing_refusal(message);
  };
  router::ShareLinkResult parsed = router::routing_parse_node_link(link);
  if (auto* failure = std::get_if<router::ShareLinkFailure>(&parsed))
    return refuse(failure->message);
  auto* outbound = std::get_if<router::ShareLinkOutbound>(&parsed);
  if (!outbound) return refuse(INVALID_LINK);
  const std::string& tag = outbound->tag;
  core::RoutingNode row = node_row(tag, outbound->outbound);
  try {
    check_text_length("Outbound tag", row.tag, ROUTING_TAG_WIDTH);
    if (tag_taken(db, tag))
      return refuse("An outbound with tag " + quoted(tag) + " already exists.");
    check_text_length("Outbound server", row.server, ROUTING_SERVER_WIDTH);
  } catch (const std::invalid_argument& e) {
    return refuse(e.what());
  }
  if (auto refused = rules::row_refusal(core::routing_nodes(), row)) {
    return refuse(refused->message);
  }
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    core::routing_nodes().insert(uow, row);
    uow.commit();
  }
  progress.stage("applying");
  auto [ok, error] = router::routing_apply_and_reload(db);
  if (!ok) {
    {
      db::UnitOfWork uow(db);
      uow.begin_write();
      core::routing_nodes().remove(uow, row.id);
      uow.commit();
    }
    progress.error(error.value_or(""));
    return routing_refusal("Outbound rejected by sing-box: " + error.value_or(""));
  }
  progress.send(Json{{"stage", "done"}, {"added", 1}, {"skipped", 0}, {"failed", 0}});
  return http::Response::json(
      Json{{"success", true}, {"message", "Outbound " + quoted(tag) + " added."}});
}

}  // namespace

std::string routing_subscription_log_name(std::string_view url) {
  std::string out;
  std::size_t authority = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) authority = scheme + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  out.append(url.substr(0, authority));
  std::string_view host = url.substr(authority, authority_end - authority);
  if (auto at = host.rfind('@'); at != std::string_view::npos) {
    out += "***";
    host.remove_prefix(at);
  }
  out.append(host);
  std::string_view rest = url.substr(authority_end);
  const std::size_t query = rest.find('?');
  if (query == std::string_view::npos) return out.append(rest);
  const std::size_t fragment = std::min(rest.find('#', query), rest.size());
  out.append(rest.substr(0, query + 1));
  if (fragment > query + 1) out += "***";
  return out.append(rest.substr(fragment));
}

http::Response api_routing_nodes_add(http::Request& request, const Panel& panel,
                                     http::socketio::Server* live) {
  const std::string url = pytext::strip(form_text(request.form(), "url").value_or(""));
  if (url.empty()) return routing_refusal("Share link is required.");
  if (url.starts_with("http://") || url.starts_with("https://"))
    return add_subscription(url, panel.db(), live);
  return add_single_link(url, panel.db(), live);
}

}  // namespace tarvo::web
