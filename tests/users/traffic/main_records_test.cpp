// The main server's OpenVPN clients and wg1 peers made records from their readings give the
// records, and the objects, that the readers' JSON objects give.
#include "users/traffic/main_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/openvpn/fake_console.hpp"

namespace tarvo::traffic {
namespace {

using tarvo::testing::client_line;
using tarvo::testing::status_reply;

// Every member of a record, and its object.
std::string described(const SessionRecord& r) {
  // Both the typed members and the JSON forms go into the text, so a record that differs in only
  // one of them is still caught. A missing connection time is written as "-", which keeps it apart
  // from a time of 0.
  auto flag = [](bool b) { return b ? "1" : "0"; };
  return r.username + "|" + r.server_id + "|" + r.protocol + "|" + std::string(r.session_id) + "|" +
         r.v_ip + "|" + r.ip + "|" + r.real_ip + "|" + r.interface + "|" + std::string(r.peer_key) +
         "|" + std::string(r.public_key) + "|" + r.management_port + "|" + r.mgmt_port + "|" +
         r.instance + "|" + r.source + "|" + std::to_string(r.bytes_received) + "/" +
         std::to_string(r.bytes_sent) + "/" + std::to_string(r.download_bytes) + "/" +
         std::to_string(r.upload_bytes) + "|" + flag(r.active) + flag(r.usage_only_flag) +
         flag(r.usage_exempt_flag) + "|" +
         (r.connected_at ? std::to_string(*r.connected_at) : "-") + "|" +
         pyjson::dumps(r.to_json()) + "|" + pyjson::dumps(r.get("connected_at"));
}

void expect_same(const std::vector<SessionPtr>& made, const std::vector<Json>& objects) {
  // The objects take the general road, which also drops unusable ones. Comparing the sizes
  // therefore checks that both roads leave out the same entries, and stopping on a mismatch keeps
  // the loop below within both vectors.
  std::vector<SessionPtr> expected = local_records_of_objects(objects);
  ASSERT_EQ(made.size(), expected.size());
  for (size_t i = 0; i < made.size(); ++i)
    EXPECT_EQ(described(*made[i]), described(*expected[i])) << i;
}

TEST(MainRecords, OpenvpnClientsAsTheirObjects) {
  // The entries differ in what they lack: " N/A " is a placeholder name with spaces around it, bob
  // has a negative counter and no tunnel address, carol has neither time nor id, and dave has no
  // real address.
  std::vector<openvpn::OpenvpnClient> clients = openvpn::parse_openvpn_clients(
      status_reply({
          client_line("alice", "203.0.113.5:50111", "10.8.0.2", "100", "200", "1734771600", 4),
          client_line(" N/A ", "203.0.113.6:1", "10.8.0.3", "1", "2", "1734771600", 5),
          client_line("bob", "198.51.100.7", "", "-5", "2", "1734771600", 6),
          "CLIENT_LIST,carol,1.2.3.4:1,10.8.0.9,,10,20,x,y",  // no time, no id
          client_line("dave", "", "10.8.0.4", "7", "8", "1734771601", 9),
      }),
      7505, 1734775200.5);
  std::vector<openvpn::OpenvpnClient> other = openvpn::parse_openvpn_clients(
      status_reply({client_line("erin", "192.0.2.1:9", "10.9.0.2", "3", "4", "1734771602", 1)}),
      7600, 1734775200.5);
  // Clients of two consoles go into one list, so the port has to travel with each client and
  // cannot be taken once for the whole call.
  clients.insert(clients.end(), other.begin(), other.end());
  // Parsing keeps all six, so whatever is missing later was left out when the records were made.
  ASSERT_EQ(clients.size(), 6u);

  std::vector<Json> objects;
  for (const openvpn::OpenvpnClient& c : clients) objects.push_back(openvpn_client_record(c));
  std::vector<SessionPtr> made = openvpn_client_records(clients);
  expect_same(made, objects);
  ASSERT_EQ(made.size(), 4u);  // the placeholder name and the negative counter are left out
  EXPECT_EQ(made[3]->protocol, "openvpn");
  // Of the six, alice, carol, dave and erin remain, so index 3 is erin from the second console.
  EXPECT_EQ(made[3]->management_port, "7600");
}

TEST(MainRecords, Wg1PeersAsTheirObjects) {
  const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  // "None" is a placeholder name and carol has a negative counter, so these two are left out. Bob
  // stays although he is inactive with zero counters, and so does " dave ", whose name has spaces
  // around it and whose key is blank.
  std::vector<wireguard::Wg1PeerSession> peers = {
      {"alice", key, "10.201.0.2", 1000, 2000, 1734771600, true},
      {"bob", "B=", "N/A", 0, 0, 1734775200, false},
      {"None", "C=", "10.201.0.4", 5, 6, 1734771600, true},
      {"carol", "D=", "10.201.0.5", -1, 6, 1734771600, true},
      {" dave ", " ", "10.201.0.6", 5, 6, 1734771600, true},
  };
  std::vector<Json> objects;
  for (const wireguard::Wg1PeerSession& p : peers) objects.push_back(wg1_session_record(p));
  std::vector<SessionPtr> made = wg1_peer_records(peers);
  expect_same(made, objects);
  ASSERT_EQ(made.size(), 3u);
  // A key of full length must come through whole; the short keys of the other peers would not show
  // a cut.
  EXPECT_EQ(std::string_view(made[0]->peer_key), key);
  // Index 1 is bob: an inactive peer still gets a record, and the record says that it is inactive.
  EXPECT_FALSE(made[1]->is_active());
}

}  // namespace
}  // namespace tarvo::traffic
