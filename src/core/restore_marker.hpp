#pragma once
// The restore marker: written by a restore when it has changed this server; the next start
// removes it and resynchronises the servers, and until then the traffic tick does no work.

namespace tarvo::core {

inline constexpr const char* RESTORE_MARKER = "/root/restore_sync_needed.flag";

}  // namespace tarvo::core
