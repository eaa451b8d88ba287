#include "users/traffic/main_collection.hpp"

#include <array>
#include <exception>
#include <sstream>
#include <string_view>
#include <utility>

#include "base/exec.hpp"
#include "base/proc.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "protocols/l2tp_cisco/cisco_sessions.hpp"
#include "protocols/l2tp_cisco/l2tp_sessions.hpp"
#include "protocols/openvpn/sessions.hpp"
#include "protocols/singbox/sessions.hpp"
#include "protocols/wireguard/instances/sessions.hpp"
#include "protocols/wireguard/wg1/sessions.hpp"
#include "users/traffic/ended_sessions.hpp"
#include "users/traffic/main_records.hpp"

namespace tarvo::traffic {
namespace {

// The names of the interfaces whose addresses are not the server's own.
constexpr std::array<std::string_view, 5> kVirtualInterfaceMarks = {"veth", "docker", "tun", "wg",
                                                                    "br-"};

bool names_virtual_interface(std::string_view line) {
  for (std::string_view mark : kVirtualInterfaceMarks) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> extra_wg_instance_names(db::Database& db) {
  std::vector<std::string> names;
  try {
    db::UnitOfWork uow(db);
    for (const core::WireGuardInstance& instance : core::wireguard_instances().select(
             uow, "WHERE is_active = :a ORDER BY id", {{"a", true}})) {
      if (instance.name != "wg1") names.push_back(instance.name);
    }
  } catch (const std::exception&) {
    // No extra instance is read in this tick.
  }
  return names;
}

std::vector<RecordReader> main_session_readers(db::Database& db) {
  auto of_objects = [](std::vector<Json> (*read)()) -> RecordReader {
    return [read] { return local_records_of_objects(read()); };
  };
  std::vector<RecordReader> readers = {
      [&db] { return openvpn_client_records(openvpn::get_local_openvpn_clients(db)); },
      of_objects(l2tp_cisco::get_local_l2tp_sessions),
      of_objects(l2tp_cisco::get_local_cisco_sessions),
      [] { return wg1_peer_records(wireguard::get_local_wg1_peer_sessions()); },
      of_objects(singbox::get_local_singbox_sessions),
  };
  for (std::string& name : extra_wg_instance_names(db)) {
    readers.emplace_back([name = std::move(name)] {
      return local_records_of_objects(wireguard::get_local_wg_instance_sessions(name));
    });
  }
  return readers;
}

std::vector<SessionPtr> collect_records(const std::vector<RecordReader>& readers) {
  std::vector<std::function<std::vector<SessionPtr>()>> jobs(readers.begin(), readers.end());
  auto results = exec::run_bounded_values(MAIN_READER_SLOTS, std::move(jobs));
  std::vector<SessionPtr> sessions;
  for (auto& result : results) {
    if (!result.value) continue;
    for (SessionPtr& record : *result.value) sessions.push_back(std::move(record));
  }
  return sessions;
}

std::vector<SessionPtr> collect_sessions(const std::vector<SessionReader>& readers) {
  std::vector<RecordReader> record_readers;
  record_readers.reserve(readers.size());
  for (const SessionReader& read : readers)
    record_readers.emplace_back([read] { return local_records_of_objects(read()); });
  return collect_records(record_readers);
}

std::vector<std::string> parse_local_addresses(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (names_virtual_interface(line) || line.find("inet") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string first, second;
    if (!(fields >> first >> second)) continue;
    std::string address = second.substr(0, second.find('/'));
    if (!address.empty()) out.push_back(std::move(address));
  }
  return out;
}

std::set<std::string> local_server_addresses() {
  std::set<std::string> local_ips = {"localhost", "0.0.0.0", "127.0.0.1"};
  proc::Result listing =
      proc::run({"ip", "-4", "addr", "show"}, {.timeout = LOCAL_ADDRESS_LIST_TIMEOUT});
  if (!listing.ok()) return local_ips;
  for (std::string& address : parse_local_addresses(listing.out)) {
    local_ips.insert(std::move(address));
  }
  return local_ips;
}

MainCollection collect_main_server(db::Database& db) {
  MainCollection out;
  out.all_active_sessions = collect_records(main_session_readers(db));
  // After the live readings: a session that ended between the two is in both, and its final
  // figures stand for it.
  for (SessionPtr& record : main_ended_sessions())
    out.all_active_sessions.push_back(std::move(record));
  out.local_ips = local_server_addresses();
  return out;
}

}  // namespace tarvo::traffic
