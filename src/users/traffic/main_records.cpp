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

// Keeps `record` when it counts, as a local session.
void keep_local(SessionPtr record, std::vector<SessionPtr>& out) {
  record->source = "local";
  if (!should_ignore_session(*record)) out.push_back(std::move(record));
}

// The records of `readings`, each made from the fields that `fields_of(reading, fields, values)`
// gives, the fields that are no texts pointing into `values`.
template <class R, class FieldsOf>
std::vector<SessionPtr> records_of(const std::shared_ptr<const R>& readings, FieldsOf fields_of) {
  std::vector<SessionPtr> out;
  out.reserve(readings->items().size());
  auto arena = std::make_shared<SessionArena>();
  std::array<Json, kRecordKeys> values;
  for (size_t i = 0; i < readings->items().size(); ++i) {
    RecordFields fields;
    fields_of(readings->items()[i], fields, values);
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
  return records_of(readings,
                    [&](const Client& c, RecordFields& f, std::array<Json, kRecordKeys>& v) {
                      if (c.port != protocol_port || protocol.empty()) {
                        protocol = "OVPN_Local_" + std::to_string(c.port);
                        protocol_port = c.port;
                      }
                      f[kUsernameKey] = text_field(c.username);
                      f[kServerIdKey] = text_field("main");
                      f[kProtocolKey] = text_field(protocol);
                      f[kIpKey] = text_field(c.real_ip);
                      f[kRealIpKey] = text_field(c.real_ip);
                      f[kVipKey] = text_field(c.v_ip);
                      v[kBytesReceivedKey] = c.bytes_received;
                      f[kBytesReceivedKey] = value_field(v[kBytesReceivedKey]);
                      v[kBytesSentKey] = c.bytes_sent;
                      f[kBytesSentKey] = value_field(v[kBytesSentKey]);
                      f[kConnectedAtKey] = value_field(c.connected_at);
                      f[kSessionIdKey] = value_field(c.session_id);
                      v[kMgmtPortKey] = c.port;
                      f[kMgmtPortKey] = value_field(v[kMgmtPortKey]);
                      f[kManagementPortKey] = value_field(v[kMgmtPortKey]);
                      f[kSourceKey] = text_field("local");
                    });
}

std::vector<SessionPtr> wg1_peer_records(std::vector<wireguard::Wg1PeerSession> peers) {
  using Peer = wireguard::Wg1PeerSession;
  auto readings =
      std::make_shared<const Readings<Peer, wireguard::wg1_session_record>>(std::move(peers));
  return records_of(readings, [](const Peer& p, RecordFields& f, std::array<Json, kRecordKeys>& v) {
    f[kUsernameKey] = text_field(p.username);
    f[kServerIdKey] = text_field("main");
    f[kProtocolKey] = text_field("WG1_Local");
    f[kVipKey] = text_field(p.v_ip);
    v[kBytesReceivedKey] = p.bytes_received;
    f[kBytesReceivedKey] = value_field(v[kBytesReceivedKey]);
    v[kBytesSentKey] = p.bytes_sent;
    f[kBytesSentKey] = value_field(v[kBytesSentKey]);
    v[kConnectedAtKey] = p.connected_at;
    f[kConnectedAtKey] = value_field(v[kConnectedAtKey]);
    f[kSessionIdKey] = text_field(p.public_key);
    f[kPublicKeyKey] = text_field(p.public_key);
    f[kPeerKeyKey] = text_field(p.public_key);
    f[kMgmtPortKey] = value_field(kNull);
    f[kManagementPortKey] = value_field(kNull);
    v[kIsActiveKey] = p.active;
    f[kIsActiveKey] = value_field(v[kIsActiveKey]);
    f[kSourceKey] = text_field("local");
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
