#include "users/traffic/main_records.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "users/traffic/session_arena.hpp"

namespace tarvo::traffic {
namespace {

// A reader's readings, kept by the records made of them.
template <class Reading, Json (*kObject)(const Reading&)>
class Readings final : public RawReadings {
 public:
  explicit Readings(std::vector<Reading> items) : items_(std::move(items)) {}
  Json tree(size_t index) const override { return kObject(items_[index]); }
  const std::vector<Reading>& items() const { return items_; }

 private:
  std::vector<Reading> items_;
};

RecordField text_field(std::string_view text) {
  return {.present = true, .is_text = true, .text = text};
}
RecordField value_field(const Json& value) {
  return {.present = true, .is_text = false, .text = {}, .value = &value};
}

// The fields of one reading being written: texts point into the reading, other values into
// `values`, one slot per key.
struct FieldWriter {
  RecordFields& fields;
  std::array<Json, kRecordKeys>& values;

  void text(RecordKey key, std::string_view text) { fields[key] = text_field(text); }
  // A value the reading holds itself, by reference.
  void held(RecordKey key, const Json& value) { fields[key] = value_field(value); }
  void value(RecordKey key, Json value) {
    values[key] = std::move(value);
    fields[key] = value_field(values[key]);
  }
};

// Keeps `record` when it counts, as a local session.
void keep_local(SessionPtr record, std::vector<SessionPtr>& out) {
  record->source = "local";
  if (!should_ignore_session(*record)) out.push_back(std::move(record));
}

// The records of `readings`, each made from the fields that `fields_of(reading, writer)` writes.
template <class R, class FieldsOf>
std::vector<SessionPtr> records_of(const std::shared_ptr<const R>& readings, FieldsOf fields_of) {
  std::vector<SessionPtr> out;
  out.reserve(readings->items().size());
  auto arena = std::make_shared<SessionArena>();
  std::array<Json, kRecordKeys> values;
  for (size_t i = 0; i < readings->items().size(); ++i) {
    RecordFields fields;
    FieldWriter writer{fields, values};
    fields_of(readings->items()[i], writer);
    SessionPtr record = make_record_in(arena);
    fill_record(fields, RawSession::of_reading(readings, i), *record);
    keep_local(std::move(record), out);
  }
  return out;
}

const Json kNull;

}  // namespace

std::vector<SessionPtr> openvpn_client_records(std::vector<openvpn::OpenvpnClient> clients) {
  using Client = openvpn::OpenvpnClient;
  auto readings =
      std::make_shared<const Readings<Client, openvpn::openvpn_client_record>>(std::move(clients));
  std::string protocol;
  int protocol_port = -1;
  return records_of(readings, [&](const Client& c, FieldWriter& w) {
    if (c.port != protocol_port || protocol.empty()) {
      protocol = "OVPN_Local_" + std::to_string(c.port);
      protocol_port = c.port;
    }
    w.text(kUsernameKey, c.username);
    w.text(kServerIdKey, "main");
    w.text(kProtocolKey, protocol);
    w.text(kIpKey, c.real_ip);
    w.text(kRealIpKey, c.real_ip);
    w.text(kVipKey, c.v_ip);
    w.value(kBytesReceivedKey, c.bytes_received);
    w.value(kBytesSentKey, c.bytes_sent);
    w.held(kConnectedAtKey, c.connected_at);
    w.held(kSessionIdKey, c.session_id);
    w.value(kMgmtPortKey, c.port);
    w.held(kManagementPortKey, w.values[kMgmtPortKey]);
    w.text(kSourceKey, "local");
  });
}

std::vector<SessionPtr> wg1_peer_records(std::vector<wireguard::Wg1PeerSession> peers) {
  using Peer = wireguard::Wg1PeerSession;
  auto readings =
      std::make_shared<const Readings<Peer, wireguard::wg1_session_record>>(std::move(peers));
  return records_of(readings, [](const Peer& p, FieldWriter& w) {
    w.text(kUsernameKey, p.username);
    w.text(kServerIdKey, "main");
    w.text(kProtocolKey, "WG1_Local");
    w.text(kVipKey, p.v_ip);
    w.value(kBytesReceivedKey, p.bytes_received);
    w.value(kBytesSentKey, p.bytes_sent);
    w.value(kConnectedAtKey, p.connected_at);
    w.text(kSessionIdKey, p.public_key);
    w.text(kPublicKeyKey, p.public_key);
    w.text(kPeerKeyKey, p.public_key);
    w.held(kMgmtPortKey, kNull);
    w.held(kManagementPortKey, kNull);
    w.value(kIsActiveKey, p.active);
    w.text(kSourceKey, "local");
    w.value(kListedAtKey, p.listed_at);
  });
}

std::vector<SessionPtr> local_records_of_objects(std::vector<Json> objects) {
  std::vector<SessionPtr> out;
  for (Json& item : objects) {
    std::optional<SessionRecord> ns = normalize_session(std::move(item));
    if (!ns) continue;
    ns->source = "local";
    if (!should_ignore_session(*ns)) out.push_back(std::make_shared<SessionRecord>(std::move(*ns)));
  }
  return out;
}

}  // namespace tarvo::traffic
