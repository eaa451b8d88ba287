// The session state in its own types: the state file written from them is the one the JSON
// writer writes of the same state, byte for byte, for the state of a busy server and for every
// form a stored value may have; and the map keeps the order a JSON object keeps.
#include "core/traffic_state_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "core/traffic_state.hpp"
#include "support/temp_root.hpp"
#include "traffic_state_form.hpp"

namespace tarvo::core {
namespace traffic_state_map_test {
namespace {

Json reading(int64_t rx, int64_t tx, double last_seen, const std::string& server_id) {
  return {{"rx", rx}, {"tx", tx}, {"last_seen", last_seen}, {"server_id", server_id}};
}

// The state a busy server leaves: `users` users with a session each, as the traffic benchmark
// has them (WireGuard and OpenVPN on the main server and on five nodes), seen at times with
// fractions of a second.
Json busy_state(int users) {
  Json state = Json::object();
  auto& members = state.get_ref<Json::object_t&>();
  for (int i = 0; i < users; ++i) {
    const std::string name = "user" + std::to_string(i);
    const int node = i % 6;
    const std::string server = node == 0 ? "main" : "node_" + std::to_string(node);
    std::string key, server_id = server;
    if (i % 2 == 0) {
      server_id = server + "|wg1";
      key = name + "|" + server_id + "|wg|q8Xb0mJ0Bv2R1uF6f5nVqXz8mB2e3QkqgkYt" +
            std::to_string(1'000'000 + i) + "=";
    } else {
      key = name + "|" + server + "|openvpn|10.8." + std::to_string(i / 250 % 250) + "." +
            std::to_string(i % 250 + 2);
    }
    const double seen = 1734775320.0 + (i % 7 == 0 ? 0 : i * 0.001 + 1e-6 * (i % 13));
    Json user = Json::object();
    user[key] = reading(1'000'000 + 4'096LL * i, 2'000'000 + 1'024LL * i, seen, server_id);
    members.emplace_back(name, std::move(user));
  }
  return state;
}

// Values of every other form, which are written back as they were stored.
Json odd_state() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Json user = Json::object();
  user["text counter"] = {{"rx", "10"}, {"tx", 10}, {"last_seen", 1.5}, {"server_id", "main"}};
  user["members missing"] = {{"rx", 1}, {"tx", 2}};
  user["other order"] = {{"tx", 1}, {"rx", 2}, {"last_seen", 1.0}, {"server_id", ""}};
  user["whole last_seen"] = {{"rx", 1}, {"tx", 2}, {"last_seen", 100}, {"server_id", "m"}};
  user["beyond 64 bits"] = reading(0, 0, 1.0, "m");
  user["beyond 64 bits"]["rx"] = std::numeric_limits<uint64_t>::max();
  user["one more"] = reading(1, 2, 3.25, "main");
  user["one more"]["extra"] = true;
  user["no object"] = Json::array({1, 2});
  user["null"] = nullptr;
  user["negative, NaN, not ASCII"] = reading(-5, std::numeric_limits<int64_t>::min(), nan, "é|ü");
  user["large and small"] = reading(0, 0, 1e22, "tab\tquote\"back\\slash\x01");
  user["tiny"] = reading(0, 0, 5e-324, "");
  user["negative zero"] = reading(0, 0, -0.0, "\xF0\x9F\x98\x80");
  user
      ["kar\xD8\xA8"
       "ar|main|openvpn|1"] = reading(1, 1, 1.0, "main");
  Json state = Json::object();
  state["alice"] = user;
  state["a list"] = Json::array({1});
  state["a number"] = 7;
  state["no readings"] = Json::object();
  state["\xDA\xA9\xD8\xA7\xD8\xB1\xD8\xA8\xD8\xB1\n"] = {{"k", reading(1, 2, 0.1, "x")}};
  state["not UTF-8 \xFF"] = {{"bad \xC3", reading(1, 2, 0.1, "\xE2\x82")}};
  return state;
}

TEST(TrafficStateMap, WritesWhatTheJsonWriterWrites) {
  for (const Json& state : {busy_state(100'000), odd_state(), Json::object()}) {
    const std::string old_text = pyjson::dumps(state);
    TrafficStateMap map = TrafficStateMap::from_json(state);
    EXPECT_EQ(map.size(), state.size());
    const std::string new_text = map.dumps();
    ASSERT_EQ(new_text.size(), old_text.size());
    EXPECT_TRUE(new_text == old_text) << new_text.substr(0, 400);
    EXPECT_EQ(pyjson::dumps(map.to_json()), old_text);
  }
}

// The map read straight from a state file's text is the one read through its JSON document, each
// value in the same form (a reading of the tick's form typed, any other kept as stored): for a
// busy server's state, repeated names and keys, values that are no object, escapes. What the tick
// never writes (a reading of another form, a user with many readings) and any fault of the text
// it leaves to the JSON reader, and says so.
TEST(TrafficStateMap, ReadFromItsTextAsThroughItsJsonDocument) {
  const std::string r = R"({"rx": 1, "tx": 2, "last_seen": 3.5, "server_id": "main"})";
  const std::string r2 = R"({"rx": 7, "tx": 8, "last_seen": 0.5, "server_id": ""})";
  auto user_of = [&](int readings) {
    std::string text = R"({"u": {)";
    for (int i = 0; i < readings; ++i)
      text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + r;
    return text + "}}";
  };
  struct Case {
    std::string text;
    bool straight;  // read without the JSON reader
  };
  const Case cases[] = {
      {pyjson::dumps(busy_state(20'000)), true},
      {"{}", true},
      {"\xEF\xBB\xBF \n{\"a\": {\"k\": " + r + "}}\n ", true},
      {R"({"a": {"k": )" + r + R"(, "j": 5, "k": )" + r2 + R"(, "m": [1, {"n": null}]}})", true},
      {R"({"a": {"k": )" + r + R"(}, "b": 3, "a": {"j": )" + r2 + "}}", true},
      {R"({"a": [1, {"b": 2}], "b": null, "c": "x", "d": 1.5, "e": true, "f": {}})", true},
      {R"({"a": {"k": {"rx": -0, "tx": -3, "last_seen": 1e3, "server_id": "m"}}})", true},
      {R"({"a": {"k": {"rx": 1, "tx": 2, "last_seen": NaN, "server_id": "m"}}})", true},
      {R"({"\u00e9\n\"": {"k\t\u0001": {"rx": 1, "tx": 2, "last_seen": 3.5, "server_id": "\"q\"\\"}}})",
       true},
      {user_of(64), true},
      // Left to the JSON reader.
      {pyjson::dumps(odd_state()), false},
      {user_of(65), false},
      {R"({"a": {"k": {"rx": 1, "rx": 5, "tx": 2, "last_seen": 3.5, "server_id": "m"}}})", false},
      {R"({"a": {"k": {"rx": 1.0, "tx": 2, "last_seen": 3.5, "server_id": "m"}}})", false},
      {R"({"a": {"k": {"rx": 9223372036854775808, "tx": 2, "last_seen": 3.5, "server_id": "m"}}})",
       false},
      {R"({"a": {"k": {"rx": 1, "tx": 2, "last_seen": 3, "server_id": "m"}}})", false},
      {"[1, 2]", false},
      {R"({"\ud800": {}})", false},
      {"{} x", false},
      {R"({"a": {"k": {"rx": 1, "tx")", false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.text.substr(0, 120);
    std::optional<TrafficStateMap> straight = TrafficStateMap::loads(c.text);
    EXPECT_EQ(straight.has_value(), c.straight) << shown;
    if (!straight) continue;
    const Json document = pyjson::loads(c.text);
    EXPECT_EQ(form_of(*straight), form_of(TrafficStateMap::from_json(document))) << shown;
    EXPECT_TRUE(straight->dumps() == pyjson::dumps(document)) << shown;
  }
}

// The text in pieces is dumps()'s, whatever the size of a piece: one byte, a few users, more
// than the whole.
TEST(TrafficStateMap, ItsTextInPiecesIsTheWholeText) {
  Json state = busy_state(2'000);
  const Json odd = odd_state();
  for (const auto& [key, value] : odd.items()) state[key] = value;
  for (const Json& each : {state, Json::object()}) {
    const TrafficStateMap map = TrafficStateMap::from_json(each);
    const std::string whole = map.dumps();
    std::string buffer = "left over";
    for (size_t piece : {size_t{1}, size_t{1000}, size_t{64 * 1024}, whole.size() * 2}) {
      std::string joined;
      size_t pieces = 0;
      map.dump_pieces(buffer, piece, [&](std::string_view text) {
        EXPECT_FALSE(text.empty());
        joined += text;
        ++pieces;
      });
      EXPECT_TRUE(joined == whole) << piece;
      EXPECT_TRUE(buffer.empty());
      if (piece < whole.size() / 2) {
        EXPECT_GT(pieces, 1u) << piece;
      }
    }
  }
}

TEST(TrafficStateMap, KeepsTheOrderOfAJsonObject) {
  Json object = Json::object();
  TrafficStateMap map;
  auto both = [&](auto&& on_object, auto&& on_map) {
    on_object(object);
    on_map(map);
    ASSERT_EQ(pyjson::dumps(map.to_json()), pyjson::dumps(object));
    ASSERT_EQ(map.dumps(), pyjson::dumps(object));
  };
  for (int i = 0; i < 300; ++i) {
    const std::string name = "u" + std::to_string(i);
    both(
        [&](Json& o) {
          o[name] = {{"k", reading(i, i, 1.0, "")}};
        },
        [&](TrafficStateMap& m) {
          m[name].put("k", {i, i, 1.0, ""});
        });
  }
  // Names dropped (enough for the map to close up its gaps) and stored again go to the end;
  // a reading stored again stays where it was, a new one goes after the others.
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) continue;
    const std::string name = "u" + std::to_string(i);
    both([&](Json& o) { o.erase(name); }, [&](TrafficStateMap& m) { EXPECT_TRUE(m.erase(name)); });
  }
  both([&](Json& o) { o["u4"] = Json::object(); }, [&](TrafficStateMap& m) { m["u4"]; });
  both([&](Json& o) { o["u3"]["k"] = reading(7, 7, 1.0, ""); },
       [&](TrafficStateMap& m) {
         m["u3"].put("k", {7, 7, 1.0, ""});
       });
  both([&](Json& o) { o["u1"]["k"] = reading(9, 9, 2.0, "s"); },
       [&](TrafficStateMap& m) {
         m["u1"].put("k", {9, 9, 2.0, "s"});
       });
  both([&](Json& o) { o["u1"]["k2"] = reading(1, 1, 2.0, "s"); },
       [&](TrafficStateMap& m) {
         m["u1"].put("k2", {1, 1, 2.0, "s"});
       });
  EXPECT_FALSE(map.erase("u2"));
  EXPECT_EQ(map.size(), object.size());
  EXPECT_EQ(*map.find("u1"), object["u1"]);
  EXPECT_EQ(map.find("u2"), nullptr);
}

TEST(TrafficStateMap, APlaceFindsItsNameUntilTheMapClosesUpAndTheNameAfterwards) {
  TrafficStateMap map;
  std::vector<size_t> places;
  for (int i = 0; i < 200; ++i) {
    bool added = false;
    places.push_back(map.place_or_add("u" + std::to_string(i), added));
    EXPECT_TRUE(added);
    map["u" + std::to_string(i)].put("k", {i, i, 1.0, ""});
  }
  bool added = true;
  EXPECT_EQ(map.place_or_add("u7", added), places[7]);
  EXPECT_FALSE(added);
  EXPECT_EQ(map.place_of("u7"), places[7]);
  EXPECT_EQ(map.place_of("none"), TrafficStateMap::npos);
  EXPECT_EQ(map.find_at(places[7], "u7"), map.find("u7"));
  // Another name's place, a place past the end and none known: the name is looked up.
  EXPECT_EQ(map.find_at(places[8], "u7"), map.find("u7"));
  EXPECT_EQ(map.find_at(5000, "u7"), map.find("u7"));
  EXPECT_EQ(map.find_at(TrafficStateMap::npos, "u7"), map.find("u7"));
  EXPECT_EQ(map.find_at(places[7], "none"), nullptr);
  // A dropped name's place holds no value of it.
  map.erase("u7");
  EXPECT_EQ(map.find_at(places[7], "u7"), nullptr);
  // Enough names dropped for the map to close up: the places move, the names are still found.
  for (int i = 0; i < 150; ++i) map.erase("u" + std::to_string(i));
  ASSERT_LT(map.places(), 200u);
  for (int i = 150; i < 200; ++i) {
    const std::string name = "u" + std::to_string(i);
    UserReadings* value = map.find_at(places[i], name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_EQ(value->readings.at(0).reading.rx, i);
    EXPECT_EQ(value, &map[name]);
  }
  std::vector<std::string> names;
  map.for_each_place([&](size_t place, const std::string& name, const UserReadings&) {
    EXPECT_EQ(map.place_of(name), place);
    names.push_back(name);
  });
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(names.front(), "u150");
}

class TrafficStateFile : public testing::TempRootTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path(PERSISTENT_DATA_PATH));
    log::setup_panel_log(root_.path("/panel.log"));
  }
  void TearDown() override {
    with_traffic_state([](Json& state) { state = Json::object(); });
    log::reset_for_tests();
  }
};

TEST_F(TrafficStateFile, ASavedStateIsTheJsonWritersFileAndLoadsBack) {
  Json state = busy_state(100'000);
  const Json odd = odd_state();
  for (const auto& [key, value] : odd.items()) state[key] = value;
  with_traffic_state([&](Json& map) { map = state; });
  save_traffic_state();
  std::optional<std::string> text = files::read(TRAFFIC_STATE_FILE);
  ASSERT_TRUE(text);
  EXPECT_TRUE(*text == pyjson::dumps(state));
  with_traffic_state([](Json& map) { map = Json::object(); });
  ::testing::internal::CaptureStdout();
  load_traffic_state();
  ::testing::internal::GetCapturedStdout();
  Json loaded;
  with_traffic_state([&](Json& map) { loaded = map; });
  EXPECT_TRUE(pyjson::dumps(loaded) == *text);
}

}  // namespace
}  // namespace traffic_state_map_test
}  // namespace tarvo::core
