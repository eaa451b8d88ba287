/*
 * Loads the sing-box configuration, writes it back when its text changed and has the service
 * reload it. The load result carries the original text along with the parsed document, and the
 * save needs that text to decide whether to write and which mode to use. A flag shared by all
 * callers records a write that no successful reload has followed, so the caller must hold
 * singbox_file_lock() across the whole sequence.
 */
#include "agent/singbox_node_config.hpp"

#include <exception>

#include <fmt/format.h>

#include "agent/command_reply.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

// A change was written but the server has not run it yet (its reload failed): the next command
// reloads even when it changes nothing. Guarded by singbox_file_lock().
bool reload_owed = false;

// Takes the most specific cause there is: the runner's own error, then the command's trimmed error
// output, then the exit status.
std::string reason(const proc::Result& result) {
  if (!result.error.empty()) return result.error;
  std::string err = pytext::strip(result.err);
  if (!err.empty()) return err;
  return fmt::format("exit status {}", result.exit_code);
}

}  // namespace

std::mutex& singbox_file_lock() {
  static std::mutex lock;
  return lock;
}

SingboxFile load_singbox_file() {
  SingboxFile loaded;
  try {
    loaded.text = files::read(SINGBOX_AGENT_CONFIG_PATH);
  } catch (const std::exception& e) {
    fail(fmt::format("Cannot read {}: {}", SINGBOX_AGENT_CONFIG_PATH, e.what()));
  }
  // Here doc is still the empty object, so callers tell a missing file from one holding {} by text
  // alone.
  if (!loaded.text) return loaded;
  try {
    loaded.doc = pyjson::loads(*loaded.text, {.keep_number_text = true});
  } catch (const std::exception& e) {
    fail(fmt::format("{} cannot be parsed: {}", SINGBOX_AGENT_CONFIG_PATH, e.what()));
  }
  if (!loaded.doc.is_object()) {
    fail(fmt::format("{} does not hold a JSON object", SINGBOX_AGENT_CONFIG_PATH));
  }
  return loaded;
}

void reload_singbox_if_owed() {
  if (!reload_owed) return;
  proc::Result result =
      proc::run({"systemctl", "reload", SINGBOX_AGENT_UNIT}, {.timeout = SINGBOX_RELOAD_TIMEOUT});
  if (!result.ok()) {
    std::string why =
        fmt::format("systemctl reload {} failed: {}", SINGBOX_AGENT_UNIT, reason(result));
    log::error("{}", why);
    fail(why);
  }
  // Reached only after a successful reload; fail() above leaves the flag set for the next command.
  reload_owed = false;
}

void save_singbox_file(const SingboxFile& loaded, const Json& doc) {
  std::string text = pyjson::dumps(doc, {.indent = 2, .ensure_ascii = false});
  if (!loaded.text || text != *loaded.text) {
    try {
      files::replace(SINGBOX_AGENT_CONFIG_PATH, text,
                     loaded.text ? std::nullopt : std::optional<unsigned>(0600));
    } catch (const std::exception& e) {
      fail(fmt::format("Cannot write {}: {}", SINGBOX_AGENT_CONFIG_PATH, e.what()));
    }
    // Set after the replace succeeded and before the reload, so a failed write owes nothing and a
    // failed reload is remembered.
    reload_owed = true;
  }
  reload_singbox_if_owed();
}

}  // namespace tarvo::agent
