#include "protocols/openvpn/sessions.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/openvpn/ports.hpp"

namespace tarvo::openvpn {
namespace {

using pyjson::Json;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The readers below follow Python's str.strip(), isdigit() and int(), which take any Unicode
// white space and digits; the console writes ASCII, which is handled without the full rules.
bool plain_ascii(unsigned char c) {
  return c > 0x20 && c < 0x7f;
}

std::string strip(std::string_view text) {
  if (text.empty() || (plain_ascii(text.front()) && plain_ascii(text.back()))) {
    return std::string(text);
  }
  return pytext::strip(text);
}

bool ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isdigit(std::string_view text) {
  return ascii_digits(text) || pytext::isdigit(text);
}

std::optional<int64_t> to_int(std::string_view text) {
  if (text.size() <= 18 && ascii_digits(text)) {
    int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
  }
  return pytext::to_int(text);
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

int64_t counter(std::string_view field) {
  return to_int(field).value_or(0);
}

// The integer of a field that consists of digits only (any script); nothing otherwise or when
// it does not convert.
std::optional<int64_t> digits_value(std::string_view field) {
  std::string p = strip(field);
  if (!isdigit(p)) return std::nullopt;
  return to_int(p);
}

struct Timing {
  Json connected_at;
  Json session_id;  // null when no field qualifies
};

// The status format of OpenVPN 2.4 and later: the time_t column at field 8 and the client id
// at field 10. Lines of that shape are read by position, so that a counter or name of 10
// digits earlier on the line is never taken for the time.
std::optional<Timing> positional_timing(const std::vector<std::string_view>& parts) {
  if (parts.size() < 11) return std::nullopt;
  std::string time = strip(parts[8]);
  std::string id = strip(parts[10]);
  if (time.size() != 10 || !ascii_digits(time) || !ascii_digits(id)) {
    return std::nullopt;
  }
  std::optional<int64_t> t = to_int(time);
  std::optional<int64_t> c = to_int(id);
  if (!t || !c) return std::nullopt;
  return Timing{*t, *c};
}

// Other layouts: the first field of 10 digits beginning with "17" or "18" is the time; the
// client id stands two or one fields after it, else second to last.
Timing searched_timing(const std::vector<std::string_view>& parts, double now) {
  Timing timing{now, nullptr};
  std::optional<std::size_t> ts_index;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string p = strip(parts[i]);
    if (code_points(p) == 10 && isdigit(p) && (p.starts_with("17") || p.starts_with("18"))) {
      ts_index = i;
      if (std::optional<int64_t> t = to_int(p)) timing.connected_at = *t;
      break;
    }
  }
  std::optional<int64_t> cid;
  if (ts_index) {
    std::size_t ts = *ts_index;
    if (parts.size() > ts + 2 && isdigit(strip(parts[ts + 2]))) {
      cid = digits_value(parts[ts + 2]);
    } else if (parts.size() > ts + 1 && isdigit(strip(parts[ts + 1]))) {
      cid = digits_value(parts[ts + 1]);
    }
  }
  if (!cid && parts.size() >= 2) cid = digits_value(parts[parts.size() - 2]);
  if (cid) timing.session_id = *cid;
  return timing;
}

std::optional<OpenvpnClient> client_of_line(std::string_view line, int port, double now) {
  std::vector<std::string_view> parts = split(line, ',');
  if (parts.size() < 9) return std::nullopt;
  OpenvpnClient client;
  client.username = strip(parts[1]);
  if (client.username.empty()) return std::nullopt;
  std::string real_ip_raw = strip(parts[2]);
  if (!real_ip_raw.empty()) client.real_ip = strip(real_ip_raw.substr(0, real_ip_raw.find(':')));
  std::optional<Timing> timing = positional_timing(parts);
  if (!timing) timing = searched_timing(parts, now);
  client.v_ip = strip(parts[3]);
  client.bytes_received = counter(parts[5]);
  client.bytes_sent = counter(parts[6]);
  client.connected_at = std::move(timing->connected_at);
  client.session_id = std::move(timing->session_id);
  client.port = port;
  return client;
}

}  // namespace

Json openvpn_client_record(const OpenvpnClient& client) {
  Json record = Json::object();
  record["username"] = client.username;
  record["server_id"] = "main";
  record["protocol"] = "OVPN_Local_" + std::to_string(client.port);
  record["ip"] = client.real_ip;
  record["real_ip"] = client.real_ip;
  record["v_ip"] = client.v_ip;
  record["bytes_received"] = client.bytes_received;
  record["bytes_sent"] = client.bytes_sent;
  record["connected_at"] = client.connected_at;
  record["session_id"] = client.session_id;
  record["mgmt_port"] = client.port;
  record["management_port"] = client.port;
  record["source"] = "local";
  return record;
}

std::vector<OpenvpnClient> parse_openvpn_clients(std::string_view status, int port, double now) {
  std::vector<OpenvpnClient> clients;
  std::size_t start = 0;
  while (start <= status.size()) {
    std::size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("CLIENT_LIST")) continue;
    try {
      if (std::optional<OpenvpnClient> client = client_of_line(line, port, now)) {
        clients.push_back(std::move(*client));
      }
    } catch (const std::exception&) {
      // This line is dropped; the next one follows.
    }
  }
  return clients;
}

std::vector<OpenvpnClient> get_local_openvpn_clients(db::Database& db) {
  std::set<int> ports{MAIN_MANAGEMENT_PORT};
  try {
    ports.merge(main_extra_management_ports(db));
  } catch (const std::exception&) {
    return {};
  }
  return openvpn_clients_of_ports(ports);
}

std::vector<OpenvpnClient> openvpn_clients_of_ports(const std::set<int>& ports) {
  std::vector<OpenvpnClient> clients;
  for (int port : ports) {
    try {
      std::string status = get_status_from_management_port_cached(port);
      if (status.empty()) continue;
      for (OpenvpnClient& client : parse_openvpn_clients(status, port, timeutil::now())) {
        clients.push_back(std::move(client));
      }
    } catch (const std::exception&) {
      // What this console gave so far stays; the next port follows.
    }
  }
  return clients;
}

std::vector<Json> openvpn_sessions_of_ports(const std::set<int>& ports) {
  std::vector<Json> sessions;
  for (const OpenvpnClient& client : openvpn_clients_of_ports(ports))
    sessions.push_back(openvpn_client_record(client));
  return sessions;
}

}  // namespace tarvo::openvpn
