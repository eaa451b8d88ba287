#include "nodes/wg/identity_reconcile.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "nodes/wg/cluster_keys.hpp"
#include "nodes/wg/identity_registry.hpp"
#include "nodes/wg/keys.hpp"
#include "nodes/wg/remote_keys.hpp"

namespace tarvo::nodes {
namespace {

struct Attempt {
  int count = 0;
  double last = 0;
};

std::mutex g_attempts_lock;
std::map<IdentityAttemptKey, Attempt> g_attempts;

bool allowed_locked(const IdentityAttemptKey& key, double now) {
  auto it = g_attempts.find(key);
  if (it == g_attempts.end()) return true;
  double wait =
      std::min(WG_IDENTITY_RETRY_BASE_SECONDS * std::pow(2.0, std::max(it->second.count - 1, 0)),
               WG_IDENTITY_RETRY_MAX_SECONDS);
  return now - it->second.last >= wait;
}

void note_locked(const IdentityAttemptKey& key, double now) {
  Attempt& a = g_attempts[key];
  a.count += 1;
  a.last = now;
}

// A value as text: missing, null, false or empty as "", else its str().
std::string value_text(const pyjson::Json& value) {
  if (!pytext::truthy(value)) return "";
  return value.is_string() ? value.get<std::string>() : pytext::str(value);
}

const char* const KEY_STATE_NAMES[] = {"key_file", "key_file_public", "base", "conf"};

pyjson::Json entry(const pyjson::Json& key_state, const char* name) {
  if (!key_state.is_object()) return nullptr;
  auto it = key_state.find(name);
  return it == key_state.end() ? pyjson::Json() : *it;
}

std::string drift_names(const pyjson::Json& key_state, const std::string& public_key) {
  std::string out;
  for (const char* name : KEY_STATE_NAMES) {
    std::string value = value_text(entry(key_state, name));
    if (value.empty() || value == public_key) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string first10(const std::string& key) {
  return key.substr(0, std::min<size_t>(10, key.size()));
}

std::string report_field(const IdentityReport& report, const char* name) {
  auto it = report.find(name);
  return it == report.end() ? std::string() : it->second;
}

}  // namespace

bool wg_identity_attempt_allowed(const IdentityAttemptKey& key) {
  std::lock_guard lock(g_attempts_lock);
  return allowed_locked(key, timeutil::now());
}

void wg_identity_attempt_note(const IdentityAttemptKey& key) {
  std::lock_guard lock(g_attempts_lock);
  note_locked(key, timeutil::now());
}

bool wg_identity_attempt_begin(const IdentityAttemptKey& key) {
  std::lock_guard lock(g_attempts_lock);
  double now = timeutil::now();
  if (!allowed_locked(key, now)) return false;
  note_locked(key, now);
  return true;
}

void wg_identity_attempt_clear(const IdentityAttemptKey& key) {
  std::lock_guard lock(g_attempts_lock);
  g_attempts.erase(key);
}

int wg_identity_attempt_count(const IdentityAttemptKey& key) {
  std::lock_guard lock(g_attempts_lock);
  auto it = g_attempts.find(key);
  return it == g_attempts.end() ? 0 : it->second.count;
}

void reset_wg_identity_attempts() {
  std::lock_guard lock(g_attempts_lock);
  g_attempts.clear();
}

bool wg_key_state_drift(const pyjson::Json& key_state, const std::string& public_key) {
  if (!key_state.is_object()) return false;
  for (const char* name : KEY_STATE_NAMES) {
    std::string value = pytext::strip(value_text(entry(key_state, name)));
    if (!value.empty() && value != public_key) return true;
  }
  return false;
}

std::optional<core::WgServerIdentity> wg_node_identity_adopt(db::Database& db,
                                                             const core::Node& node,
                                                             const std::string& iface) {
  if (!wg_identity_table_ready(db)) return std::nullopt;
  std::optional<IdentityReport> report = wg_node_identity_read(node, iface);
  if (!report || report->empty()) return std::nullopt;
  std::string live = report_field(*report, "live_public");
  bool live_usable = live.size() == 44;

  std::optional<std::string> chosen_private, chosen_public;
  for (const char* name : {"live_private", "conf_private", "base_private", "file_private"}) {
    std::string candidate = report_field(*report, name);
    auto derived = wg_key_public_from_private(candidate);
    if (!derived) continue;
    if (live_usable && *derived != live) continue;
    chosen_private = candidate;
    chosen_public = derived;
    break;
  }
  if (!chosen_public) return std::nullopt;

  std::optional<std::string> own =
      wg_key_public_from_private(read_wg_key_file(wg_private_key_path(iface)).value_or(""));
  std::string origin = own && *own == *chosen_public ? ORIGIN_SHARED : ORIGIN_ADOPTED;

  std::optional<core::WgServerIdentity> row;
  {
    std::lock_guard lock(wg_identity_lock());
    row = wg_node_identity_row_or_throw(db, node, iface);
    if (!row)
      row = wg_node_identity_create(db, node, iface, *chosen_private, *chosen_public, origin);
    if (!row) return std::nullopt;
  }
  if (row->public_key == *chosen_public &&
      (wg_node_identity_confirmed(report, *chosen_public) || wg_node_identity_apply(node, *row))) {
    wg_node_identity_mark_applied(db, *row);
  }
  return row;
}

std::optional<core::WgServerIdentity> wg_node_identity_reconcile(
    db::Database& db, const core::Node& node, const std::string& iface,
    const pyjson::Json& reported_public, const pyjson::Json& key_state) {
  const IdentityAttemptKey key{node.id, iface};
  const std::string reported = pytext::strip(value_text(reported_public));
  std::optional<core::WgServerIdentity> row = wg_node_identity_row(db, node, iface);

  if (!row) {
    if (!wg_identity_attempt_begin(key)) return std::nullopt;
    row = wg_node_identity_adopt(db, node, iface);
    if (!row) return std::nullopt;
    wg_identity_attempt_clear(key);
    log::info("[WG-Identity] node {}: {} key {}... registered as its permanent key ({})",
              log::shown(node.name), log::shown(iface), log::shown(first10(row->public_key)),
              log::shown(row->origin.value_or("")));
    return row;
  }

  const bool drift = wg_key_state_drift(key_state, row->public_key);
  if (reported == row->public_key && !drift) {
    wg_identity_attempt_clear(key);
    if (!row->applied_at) wg_node_identity_mark_applied(db, *row);
    return row;
  }
  if (reported.empty() && row->applied_at && !drift) return row;

  if (!wg_identity_attempt_begin(key)) return row;
  bool disagreement = false;
  if (!reported.empty() && reported != row->public_key) {
    disagreement = true;
    log::warning(
        "[WG-Identity] node {}: {} is running key {}... instead of its registered key {}...; "
        "restoring the registered key",
        log::shown(node.name), log::shown(iface), log::shown(first10(reported)),
        log::shown(first10(row->public_key)));
  } else if (drift) {
    disagreement = true;
    log::warning(
        "[WG-Identity] node {}: {} key files disagree with the registered key {}... ({}); "
        "restoring them",
        log::shown(node.name), log::shown(iface), log::shown(first10(row->public_key)),
        drift_names(key_state, row->public_key));
  }
  if (!wg_node_identity_apply(node, *row)) {
    log::error("[WG-Identity] node {}: could not apply the registered {} key over SSH; will retry",
               log::shown(node.name), log::shown(iface));
    return row;
  }
  wg_node_identity_mark_applied(db, *row);
  if (disagreement) {
    log::warning("[WG-Identity] node {}: {} registered key {}... restored", log::shown(node.name),
                 log::shown(iface), log::shown(first10(row->public_key)));
  } else {
    wg_identity_attempt_clear(key);
  }
  return row;
}

}  // namespace tarvo::nodes
