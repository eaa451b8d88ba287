#pragma once
// The panel process from load to serving: the load steps, then the start-up sequence with its
// phases (or the migration mode), then the HTTP(S) server until a stop signal.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/restore_marker.hpp"
#include "protocols/openvpn/paths.hpp"

namespace tarvo::app {

using core::RESTORE_MARKER;
using openvpn::OVPN_FILES_DIR;
// Threads that run the scheduler's jobs.
inline constexpr std::size_t SCHEDULER_THREADS = 16;

// Folders whose files the panel replaces atomically (settings, key, state and logo files; the
// WireGuard, sing-box and OpenVPN configurations; the L2TP and Cisco credential files).
inline constexpr std::array<const char*, 8> TEMP_FILE_FOLDERS = {"/root",
                                                                 "/root/instance",
                                                                 "/etc/wireguard",
                                                                 "/etc/tarvo-singbox",
                                                                 "/etc/openvpn/server",
                                                                 "/etc/openvpn/server/ccd",
                                                                 "/etc/ppp",
                                                                 "/etc/ocserv"};

// Removes the temporary files that a save killed before its rename left in those folders; a
// folder that cannot be listed is reported and skipped.
void clear_stale_temp_files();

// Removes the archives, uploads and extractions that a killed backup or restore left in the
// backup work folder (and in /tmp, where earlier versions wrote them); a failure is reported.
void clear_backup_leftovers();

// One step of the start-up, named for the reader of the list.
struct StartupStep {
  const char* name;
  std::function<void()> run;
};

// The migration mode: at least one argument, and one word of the command line (the program
// name included) is exactly "migrate".
bool is_migration_mode(int argc, char** argv);

// The whole process; the exit status.
int run_panel_process(int argc, char** argv);

}  // namespace tarvo::app
