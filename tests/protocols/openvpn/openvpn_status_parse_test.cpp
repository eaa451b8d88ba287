#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocols/openvpn/fake_console.hpp"
#include "protocols/openvpn/sessions.hpp"
#include "support/session_records.hpp"

namespace tarvo::openvpn {
namespace {

using pyjson::Json;
using tarvo::testing::records_of;
using testing::client_line;
using testing::status_reply;

constexpr double kNow = 1734775200.5;

TEST(OpenvpnStatusParseTest, CurrentLayoutIsReadByPositionNotByTheFirstTenDigitField) {
  // Byte counters of 1.8 GB have 10 digits beginning with 18: they stand before the time.
  std::string text = status_reply({client_line(" alice ", "203.0.113.5:50111", "10.8.0.2",
                                               "1812345678", "1798765432", "1734771600", 4)});
  std::vector<Json> records =
      records_of(parse_openvpn_clients(text, 7505, kNow), openvpn_client_record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(pyjson::dumps(records[0]),
            R"({"username": "alice", "server_id": "main", "protocol": "OVPN_Local_7505", )"
            R"("ip": "203.0.113.5", "real_ip": "203.0.113.5", "v_ip": "10.8.0.2", )"
            R"("bytes_received": 1812345678, "bytes_sent": 1798765432, )"
            R"("connected_at": 1734771600, "session_id": 4, "mgmt_port": 7505, )"
            R"("management_port": 7505, "source": "local"})");
}

TEST(OpenvpnStatusParseTest, LineCases) {
  struct Case {
    const char* line;
    std::optional<Json> expected;  // keys checked; nothing: no record
  } cases[] = {
      // The format's header names CLIENT_LIST in a later field.
      {"HEADER,CLIENT_LIST,Common Name,Real Address,Virtual Address,a,b,c,d,e", std::nullopt},
      {"CLIENT_LIST,a,1.2.3.4:1,10.8.0.3,,1,2,x", std::nullopt},  // 8 fields
      {"CLIENT_LIST,  ,1.2.3.4:1,10.8.0.3,,1,2,x,1734771600", std::nullopt},
      {"client_list,a,1.2.3.4:1,10.8.0.3,,1,2,x,1734771600", std::nullopt},
      // Addresses: without a port, and with several colons (only the text before the first).
      {"CLIENT_LIST,b, 198.51.100.7 , 10.8.0.3 ,,1,2,x,1734771600",
       Json{{"ip", "198.51.100.7"}, {"real_ip", "198.51.100.7"}, {"v_ip", "10.8.0.3"}}},
      {"CLIENT_LIST,b,2001:db8::1,,,1,2,x,1734771600",
       Json{{"ip", "2001"}, {"real_ip", "2001"}, {"v_ip", ""}}},
      {"CLIENT_LIST,b,,,,1,2,x,1734771600", Json{{"ip", ""}, {"real_ip", ""}}},
      // Counters: empty or not a number give 0; surrounding blanks are allowed.
      {"CLIENT_LIST,c,1.2.3.4:1,10.8.0.3,,,abc,x,y",
       Json{{"bytes_received", 0}, {"bytes_sent", 0}}},
      {"CLIENT_LIST,c,1.2.3.4:1,10.8.0.3,, 12 ,7,x,y", Json{{"bytes_received", 12}}},
      // No time field: the reading time; the id from the second-to-last field, or none.
      {"CLIENT_LIST,d,1.2.3.4:1,10.8.0.3,,10,20,x,9,y",
       Json{{"connected_at", kNow}, {"session_id", 9}}},
      {"CLIENT_LIST,d,1.2.3.4:1,10.8.0.3,,10,20,x,y",
       Json{{"connected_at", kNow}, {"session_id", nullptr}, {"username", "d"}}},
      // Older layouts (fewer than 11 fields) keep the search for the first 10-digit time.
      {"CLIENT_LIST,e,1.2.3.4:1,10.8.0.3,,1712345678,20,2024-12-21 09:00:00,1734771600,UNDEF",
       Json{{"connected_at", 1712345678}, {"session_id", 20}}},
      // The current layout without a numeric id at field 10: the search decides.
      {"CLIENT_LIST,f,1.2.3.4:1,10.8.0.3,,5,6,x,1734771600,7,z,w",
       Json{{"connected_at", 1734771600}, {"session_id", 7}}},
      {"CLIENT_LIST,f,1.2.3.4:1,10.8.0.3,,5,6,x,1734771600,UNDEF,z,11,w",
       Json{{"connected_at", 1734771600}, {"session_id", 11}}},
      // By position: field 10 is the id even when field 9 is numeric too.
      {"CLIENT_LIST,g,1.2.3.4:1,10.8.0.3,,5,6,x,1734771600,8,9,w",
       Json{{"connected_at", 1734771600}, {"session_id", 9}}},
  };
  for (const Case& c : cases) {
    std::vector<Json> records = records_of(
        parse_openvpn_clients(std::string(c.line) + "\n", 7600, kNow), openvpn_client_record);
    if (!c.expected) {
      EXPECT_TRUE(records.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.line;
    for (const auto& [key, value] : c.expected->items()) {
      EXPECT_EQ(records[0][key], value) << c.line << " key " << key;
    }
    EXPECT_EQ(records[0]["protocol"], "OVPN_Local_7600");
    EXPECT_EQ(records[0].size(), 13u);
  }
}

TEST(OpenvpnStatusParseTest, WholeTextInLineOrderWithEitherLineEnd) {
  std::string text = status_reply({
      client_line("LEGEND", "203.0.113.5:50111", "10.8.0.2", "1712345678", "1887654321",
                  "1734771600", 4),
      client_line("bob", "203.0.113.6:50112", "10.8.0.3", "100", "200", "1734771700", 5),
      "CLIENT_LIST,,203.0.113.7:1,10.8.0.4,,1,2,x,1734771800,UNDEF,6,6,AES-256-GCM",
      client_line("carol", "203.0.113.8:50114", "10.8.0.5", "300", "400", "1734771900", 7),
  });
  std::vector<Json> records =
      records_of(parse_openvpn_clients(text, 7505, kNow), openvpn_client_record);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["username"], "LEGEND");
  EXPECT_EQ(records[0]["connected_at"], 1734771600);
  EXPECT_EQ(records[0]["session_id"], 4);
  EXPECT_EQ(records[1]["username"], "bob");
  EXPECT_EQ(records[2]["username"], "carol");
  EXPECT_EQ(records[2]["session_id"], 7);
  std::string lf = text;
  for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  EXPECT_EQ(records_of(parse_openvpn_clients(lf, 7505, kNow), openvpn_client_record), records);
}

}  // namespace
}  // namespace tarvo::openvpn
