#pragma once
// The final figures of the VPN sessions that ended on this server, as the daemons hand them to
// their disconnect hooks (ocserv's disconnect script, OpenVPN's client-disconnect, pppd's
// ip-down): the hook (session_end_hook.hpp) leaves one file a session in SESSION_ENDS_DIR, and
// the traffic reading takes them as those sessions' last readings, once, removing each file
// only after the reading that counted it has committed. On a node the agent hands them to the
// panel with its status and removes them when the panel says they were taken. A WireGuard peer
// that the panel (or the node's agent) takes off a running interface, or makes anew, gets its
// record from the panel itself (write_session_end()): its counters as read just before.
//
// A file holds NUL-separated "key=value" fields, the first "tarvo-session-end=1"; its name
// "<end in nanoseconds>.<writer's process id>" is the record's id. Keys: proto ("cisco",
// "openvpn", "l2tp", "wg"), user, v_ip, real_ip, real_port, sid (a WireGuard peer's public
// key), iface (a WireGuard peer's interface), rx (what the server received), tx (what it sent),
// start, duration, end (epoch seconds). The files are written by hooks with names from the
// daemons: outside input, read only as regular files of a bounded size, never through a link or
// from a FIFO.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::core {

// The records' folder (a system path).
inline constexpr const char* SESSION_ENDS_DIR = "/var/lib/tarvo/session-ends";
// A record is a few hundred bytes; a larger file is no record.
inline constexpr size_t SESSION_END_MAX_BYTES = 4096;
// At most this many records are taken in one reading; the rest wait for the next.
inline constexpr size_t SESSION_ENDS_PER_READING = 5000;

struct SessionEnd {
  std::string id;     // the file's name
  std::string proto;  // "cisco", "openvpn", "l2tp" or "wg"
  std::string user;
  std::string v_ip;
  std::string real_ip;
  std::string real_port;
  std::string sid;
  std::string iface;
  int64_t rx = 0;  // what the server received: the user's upload
  int64_t tx = 0;  // what the server sent: the user's download
  std::optional<double> start;
  double end = 0;
  // The end to the nanosecond, as the record's name gives it where that agrees with `end` (the
  // writer took both from one clock reading); else `end`.
  double ended_at = 0;
};

// Whether `name` is a record's file name ("<digits>.<digits>", at most 20 and 10 digits).
bool session_end_id_valid(std::string_view name);

// The record of a file's text, or nothing when the text is no record: the first field is not
// "tarvo-session-end=1", a known key is repeated, the protocol is none of the four, the user
// is empty, a value is not UTF-8, a count is not a whole number of at most 19 digits, the end
// is missing, or a WireGuard record names no peer key or no plain interface name (at most 15
// letters, digits, "_", "-", "."). The start is the given one, else the end less the duration.
// Unknown keys are passed over.
std::optional<SessionEnd> parse_session_end(std::string_view id, std::string_view text);

// The folder beside `dir` where what is no record is set aside: "<dir>-refused" (0700), the
// panel's own real folder (base/own_files.hpp): where anything else stands there (a link, a
// folder others can write), nothing is moved into it and what is no record stays where it is,
// told in one line naming the folder and why.
std::string session_ends_refused_dir(std::string_view dir = SESSION_ENDS_DIR);

// The records in `dir` (a system path), oldest first, at most SESSION_ENDS_PER_READING: entries
// that are no record's file (a link, a FIFO, a folder, a file past the size bound, a name that
// is no id, a text that is no record) are moved into session_ends_refused_dir(dir), named in one
// log line each (one that cannot be moved is passed over and logged once by name). Names that
// begin with "." (a record still being written) are left. A missing folder has none. The folder
// must be the panel's own real one (base/own_files.hpp): where a link or anything else stands
// there, nothing is read, moved or removed through it, and the log says so once, naming it.
std::vector<SessionEnd> read_session_ends(std::string_view dir = SESSION_ENDS_DIR);

// Sets the record of that id aside as read_session_ends() does with what is no record, for a
// reader that refuses one it read (`why` is logged). Never throws.
void refuse_session_end(const std::string& id, const char* why,
                        std::string_view dir = SESSION_ENDS_DIR);

// Leaves `end` as a record in `dir` (made 0700 when missing; a link there is not followed),
// named for its end and this process, and written whole under a name the readers pass over
// before it takes its own. Its id and end are set here: now (timeutil::now()), a nanosecond past
// the last record this process wrote where that was less than a second before. The record's id;
// throws when it cannot be written.
std::string write_session_end(SessionEnd end, std::string_view dir = SESSION_ENDS_DIR);

// Removes the records of those ids from `dir` (the panel's own real folder, as above); names that
// are no id are left. Never throws.
void remove_session_ends(const std::vector<std::string>& ids,
                         std::string_view dir = SESSION_ENDS_DIR);

// The record as a session reader's object: "username", "protocol" (the family), "v_ip", "ip",
// "real_ip", "session_id", "interface", "bytes_received", "bytes_sent", "connected_at" (when
// known), "ended_at" (to the nanosecond where the id gives it), "end_id"; for a WireGuard peer
// also "public_key" and "peer_key", and the label and "instance" of its interface as its live
// reader gives them ("WG1_Local" for wg1), so that the record names the live peer's keys. The
// server id and source are the reader's to add.
pyjson::Json session_end_object(const SessionEnd& end);

}  // namespace tarvo::core
