/*
 * Reads the active-users file into an interface-to-user map, then walks the kernel's device table
 * once and adds each matching interface's counters to its user. Without the file or any usable
 * line in it the device table is not opened. An exception ends the walk, and what was summed
 * before it is still returned.
 */
#include "protocols/l2tp_cisco/l2tp_stats.hpp"

#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "protocols/l2tp_cisco/active_l2tp_users.hpp"
#include "protocols/l2tp_cisco/ppp_files.hpp"

namespace tarvo::l2tp_cisco {
namespace {

// Interface to user from the active-users file: the line trimmed, exactly two fields, kept as
// they are; a later line for an interface wins.
std::unordered_map<std::string, std::string> interface_map(std::string_view text) {
  std::unordered_map<std::string, std::string> map;
  for (std::string_view line : pytext::split_lines_keepends(text)) {
    std::string trimmed = pytext::strip(line);
    std::vector<std::string_view> parts = split_colon(trimmed);
    if (parts.size() == 2) map[std::string(parts[1])] = std::string(parts[0]);
  }
  return map;
}

int64_t counter(const std::vector<std::string_view>& fields, size_t index) {
  // A shortened line becomes an exception here instead of a read past the end of the vector.
  if (index >= fields.size()) throw std::out_of_range("list index out of range");
  return read_whole_number(fields[index]);
}

}  // namespace

std::map<std::string, L2tpUserStats> get_local_l2tp_stats() {
  std::map<std::string, L2tpUserStats> l2tp_data;
  try {
    if (!active_l2tp_users_exists()) return {};
    std::unordered_map<std::string, std::string> users = interface_map(read_active_l2tp_text());
    if (users.empty()) return {};
    std::string dev = read_existing(PROC_NET_DEV_PATH);
    for (std::string_view line : pytext::split_lines_keepends(dev)) {
      // The table's two heading lines hold no colon and are skipped here.
      if (line.find(':') == std::string_view::npos) continue;
      std::vector<std::string_view> parts = split_colon(line);
      // The kernel pads interface names with leading spaces, which would defeat the lookup.
      auto user = users.find(pytext::strip(parts[0]));
      if (user == users.end()) continue;
      std::vector<std::string_view> fields = pytext::split_ascii_whitespace(parts[1]);
      int64_t rx = counter(fields, 0);
      // The eight receive columns come first, so index 8 is the transmitted bytes. Both counters
      // are parsed before the user's entry is touched; a bad line therefore adds neither an
      // interface nor half a sum.
      int64_t tx = counter(fields, 8);
      L2tpUserStats& stats = l2tp_data[user->second];
      stats.active += 1;
      stats.rx += rx;
      stats.tx += tx;
    }
  } catch (const std::exception& e) {
    log::error("Local L2TP Stats Error: {}", e.what());
  }
  return l2tp_data;
}

}  // namespace tarvo::l2tp_cisco
