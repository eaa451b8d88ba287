#include "core/session_end_hook.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "core/session_ends.hpp"

namespace tarvo::core {
namespace {

// The body after the records' folder: which daemon called is told by what it set (OpenVPN its
// script_type, ocserv its REASON, pppd the interface), the figures are the daemon's own, and the
// record is written beside its name and renamed to it only once every write of it went through
// (on a full disk nothing is left: no record and no empty file); a records' folder that is a link
// is not written through. It ends with 0 whatever
// happens: a disconnect is never held up or refused for the record's sake.
constexpr std::string_view kBody = R"HOOK(PATH=/usr/sbin:/usr/bin:/sbin:/bin
umask 077
proto= user= vip= real= port= sid= iface= rx= tx= start= duration=
if [ "${script_type:-}" = client-disconnect ]; then
  proto=openvpn user=${common_name:-} vip=${ifconfig_pool_remote_ip:-} real=${trusted_ip:-}
  port=${trusted_port:-} iface=${dev:-} rx=${bytes_received:-} tx=${bytes_sent:-}
  start=${time_unix:-} duration=${time_duration:-}
elif [ "${REASON:-}" = disconnect ]; then
  proto=cisco user=${USERNAME:-} vip=${IP_REMOTE:-} real=${IP_REAL:-} sid=${ID:-}
  iface=${DEVICE:-} rx=${STATS_BYTES_IN:-} tx=${STATS_BYTES_OUT:-} duration=${STATS_DURATION:-}
elif [ -n "${IFNAME:-}" ] && [ -n "${PEERNAME:-}" ]; then
  proto=l2tp user=$PEERNAME vip=${IPREMOTE:-} iface=$IFNAME rx=${BYTES_RCVD:-}
  tx=${BYTES_SENT:-} duration=${CONNECT_TIME:-}
else
  exit 0
fi
[ -n "$user" ] || exit 0
mkdir -p "$records" 2>/dev/null
[ -d "$records" ] && [ ! -L "$records" ] || exit 0
now=$(date +%s%N) || exit 0
name="$now.$$"
if printf 'tarvo-session-end=1\0proto=%s\0user=%s\0v_ip=%s\0real_ip=%s\0real_port=%s\0sid=%s\0iface=%s\0rx=%s\0tx=%s\0start=%s\0duration=%s\0end=%s\0' \
  "$proto" "$user" "$vip" "$real" "$port" "$sid" "$iface" "$rx" "$tx" "$start" "$duration" \
  "${now%?????????}" >"$records/.$name" 2>/dev/null &&
  sync "$records/.$name" 2>/dev/null; then
  mv -f "$records/.$name" "$records/$name" 2>/dev/null || rm -f "$records/.$name"
else
  rm -f "$records/.$name"
fi
exit 0
)HOOK";

// The folders of the places: a daemon that is not installed has none.
constexpr const char* kPlaces[] = {OCSERV_SESSION_END_HOOK, OPENVPN_SESSION_END_HOOK,
                                   PPP_SESSION_END_HOOK};

std::atomic<int64_t> last_put_ms{-1};

}  // namespace

std::string session_end_hook_script(std::string_view records_dir) {
  std::string out =
      "#!/bin/sh\n"
      "# Leaves the final figures of a VPN session that ended, as its daemon hands them over,\n"
      "# for the panel's traffic reading: one file a session. Put here by the panel.\n"
      "records=";
  out += proc::shell_quote(records_dir);
  out += "\n";
  out += kBody;
  return out;
}

std::vector<std::string> put_session_end_hooks() {
  std::vector<std::string> written;
  try {
    const std::string script = session_end_hook_script(paths::real(SESSION_ENDS_DIR));
    bool any = false;
    for (const char* place : kPlaces) {
      const std::filesystem::path folder = std::filesystem::path(place).parent_path();
      std::error_code ec;
      if (!std::filesystem::is_directory(paths::real(folder.string()), ec)) continue;
      any = true;
      std::optional<std::string> now;
      try {
        now = files::read_own(place, files::OWN_MARKER_LIMIT);
      } catch (const std::exception&) {
        // Written anew below.
      }
      struct stat st {};
      const bool runnable = ::lstat(paths::real(place).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                            (st.st_mode & 07777) == 0755;
      if (now == script && runnable) continue;
      files::replace(place, script, 0755);
      written.emplace_back(place);
    }
    if (any) files::ensure_own_dir(SESSION_ENDS_DIR, 0700);
  } catch (const std::exception& e) {
    log::warning("The session end hooks cannot be put in place: {}", e.what());
  }
  for (const std::string& place : written) log::info("Session end hook put at {}", place);
  return written;
}

void put_session_end_hooks_now_and_then() {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  int64_t last = last_put_ms.load();
  if (last >= 0 && now_ms - last < 60000) return;
  if (!last_put_ms.compare_exchange_strong(last, now_ms)) return;
  put_session_end_hooks();
}

bool add_session_end_hook_lines(std::string_view conf,
                                const std::function<std::string(std::string_view)>& with_hook) {
  bool edited = false;
  files::rewrite(conf,
                 [&](std::string_view text) {
                   std::string out = with_hook(text);
                   edited = out != text;
                   return out;
                 },
                 {.no_follow = true});
  return edited;
}

}  // namespace tarvo::core
