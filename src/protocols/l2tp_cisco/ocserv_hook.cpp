/*
 * Adds the disconnect-script line to ocserv's configuration text and applies that edit in two
 * places. with_ocserv_session_end_hook works on text alone; the local path hands it to core as the
 * edit function, while the node path sends both the plain and the extended text in one remote
 * command.
 */
#include "protocols/l2tp_cisco/ocserv_hook.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/session_end_hook.hpp"
#include "nodes/remote_write.hpp"
#include "protocols/l2tp_cisco/ocserv_port.hpp"

namespace tarvo::l2tp_cisco {

std::string with_ocserv_session_end_hook(std::string_view conf) {
  for (std::string_view line : pytext::split_lines_keepends(conf)) {
    const std::string bare = pytext::strip(line);
    // 17 is the length of "disconnect-script". Asking for "=" after it accepts any spacing but not
    // a longer key with the same beginning.
    if (bare.starts_with("disconnect-script") &&
        pytext::strip(std::string_view(bare).substr(17)).starts_with('='))
      return std::string(conf);
  }
  std::string out(conf);
  // Without this an unterminated last line would run into the new setting.
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += "disconnect-script = ";
  out += core::OCSERV_SESSION_END_HOOK;
  out += '\n';
  return out;
}

std::string node_ocserv_conf_write_command(const std::string& conf) {
  return nodes::remote_write_command(OCSERV_CONF, conf, with_ocserv_session_end_hook(conf),
                                     core::OCSERV_SESSION_END_HOOK);
}

bool add_session_end_hook_to_ocserv() {
  bool edited = false;
  try {
    edited = core::add_session_end_hook_lines(OCSERV_CONF, with_ocserv_session_end_hook);
  } catch (const std::exception& e) {
    log::warning("The session end hook cannot be added to ocserv.conf: {}", e.what());
    return false;
  }
  if (!edited) return false;
  // Reached only after an edit. A failed reload changes just the log text, as the line is already
  // in the file.
  proc::Result reload = proc::run({"occtl", "reload"}, {.timeout = 10});
  log::info("ocserv.conf now records the final figures of its sessions{}",
            reload.ok() ? "" : " from ocserv's next restart");
  return true;
}

}  // namespace tarvo::l2tp_cisco
