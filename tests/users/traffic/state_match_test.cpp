// Stored session readings, state key splitting, the previous-entry search and the delta rule.
#include "users/traffic/state_match.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil.hpp"

namespace tarvo::traffic {
namespace state_match_test {
namespace {

// The tests set stored times relative to this instant, so an age is exact and doesn't depend on
// when the suite runs.
constexpr double kNow = 1710923400.0;

class StateMatch : public ::testing::Test {
 protected:
  // The search compares last_seen with the current time, so the clock must stand still for limits
  // such as exactly 300 seconds to be testable.
  void SetUp() override { timeutil::use_manual_clock(kNow); }
  // The clock is shared by the whole process, so it is put back for the tests that run after this
  // one.
  void TearDown() override { timeutil::use_system_clock(); }
};

TEST(EnsureStateSchema, NormalisesEveryStoredForm) {
  struct Case {
    Json item;
    TrafficStateEntry expected;
  };
  // A value that is not an object gives an entry of zeros instead of an error. Counters are read
  // from text and lose their fraction (3.9 gives 3), and negative ones are kept. last_seen keeps
  // its fraction and also accepts exponent text, so " 1e3 " gives 1000. The server is cleaned:
  // "None" becomes empty and outer spaces go.
  const Case cases[] = {
      {5, {}},
      {Json::array({1, 2}), {}},
      {nullptr, {}},
      {"x", {}},
      {Json::object(), {}},
      {{{"rx", "12"}, {"tx", 3.9}, {"last_seen", "12.5"}, {"server_id", "None"}, {"extra", 1}},
       {12, 3, 12.5, ""}},
      {{{"rx", 7}, {"tx", 8}, {"last_seen", 1700000000}, {"server_id", " node_3|wg1 "}},
       {7, 8, 1700000000.0, "node_3|wg1"}},
      {{{"last_seen", " 1e3 "}}, {0, 0, 1000.0, ""}},
      {{{"last_seen", true}}, {0, 0, 1.0, ""}},
      {{{"last_seen", ""}}, {}},
      {{{"rx", "abc"}, {"tx", -4}}, {0, -4, 0, ""}},
      // Unreadable last_seen: never seen, rather than a tick that fails on every run.
      {{{"rx", 5}, {"last_seen", "yesterday"}}, {5, 0, 0, ""}},
      {{{"last_seen", Json::array({1})}}, {}},
  };
  for (const Case& c : cases) {
    TrafficStateEntry e = ensure_state_schema(c.item);
    EXPECT_EQ(e.rx, c.expected.rx) << c.item;
    EXPECT_EQ(e.tx, c.expected.tx) << c.item;
    EXPECT_EQ(e.last_seen, c.expected.last_seen) << c.item;
    EXPECT_EQ(e.server_id, c.expected.server_id) << c.item;
  }
  // Index 5 is the case with the "extra" key, so a case added above it would shift this check. The
  // dump fixes the order of the keys and shows that unknown ones are dropped.
  EXPECT_EQ(ensure_state_schema(cases[5].item).to_json().dump(),
            R"({"rx":12,"tx":3,"last_seen":12.5,"server_id":""})");
}

// A user's stored value as a turn reads it: the typed entry and the view over its readings.
class Stored {
 public:
  // previous_ is filled from the member user_, not from the argument, because it is a view and
  // needs readings that live as long as this object does.
  explicit Stored(const Json& value) : user_(core::UserReadings::from_json(value)) {
    previous_.assign(user_);
  }
  // A copy's previous_ would still look into the user_ of the object it was copied from, so
  // copying is ruled out.
  Stored(const Stored&) = delete;
  Stored& operator=(const Stored&) = delete;

  const PreviousReadings& previous() const { return previous_; }
  // The key of the reading at `at`; nothing for npos.
  std::optional<std::string> key_at(size_t at) const {
    // npos is the answer for "nothing chosen" and must be caught before it is used as an index.
    if (at == PreviousReadings::npos) return std::nullopt;
    return std::string(previous_[at].key);
  }
  // The reading fuzzy_previous_at() chooses with the readings of `consumed` taken, by its key.
  std::optional<std::string> fuzzy(std::string_view group_key,
                                   const std::vector<std::string>& consumed = {},
                                   const SessionRecord* sess = nullptr) const {
    // The search takes positions, while the tests name readings by key, so each key is looked up
    // first. A key that isn't stored is passed over.
    PositionSet taken;
    for (const std::string& key : consumed)
      if (size_t at = previous_.index_of(key); at != PreviousReadings::npos) taken.insert(at);
    return key_at(fuzzy_previous_at(previous_, group_key, taken, sess));
  }

 private:
  // Declared before previous_ so that it is destroyed after it: the view never outlives what it
  // reads.
  core::UserReadings user_;
  PreviousReadings previous_;
};

TEST(PreviousReadings, KeepStoredOrderAndNormalise) {
  // The keys go in as b, a, c, so sorting them anywhere on the way would show up in the positions
  // checked below.
  Json user_state = Json::object();
  user_state["u|main|openvpn|b"] = {{"rx", "3"}};
  // A reading that isn't an object still takes its place in the order, with counters of zero.
  user_state["u|main|openvpn|a"] = 9;
  user_state["u|main|openvpn|c"] = {
      {"rx", 4}, {"tx", 5}, {"last_seen", 6.5}, {"server_id", " node_3|wg1 "}};
  Stored stored(user_state);
  const PreviousReadings& prev = stored.previous();
  ASSERT_EQ(prev.size(), 3u);
  EXPECT_EQ(stored.key_at(0), "u|main|openvpn|b");
  EXPECT_EQ(stored.key_at(1), "u|main|openvpn|a");
  EXPECT_EQ(prev[0].rx, 3);
  EXPECT_EQ(prev[1].rx, 0);
  EXPECT_EQ(prev[2].tx, 5);
  EXPECT_EQ(prev[2].last_seen, 6.5);
  EXPECT_EQ(prev[2].server_id, "node_3|wg1");
  // A stored value that is an array holds no readings at all, and this is not an error.
  EXPECT_TRUE(Stored(Json::array()).previous().empty());
}

// A key's place, searched in order for a few readings and through an index for many; the first
// of keys stored twice (a hand-edited file may hold them).
TEST(PreviousReadings, FindEachKeyByItsPlace) {
  for (int count : {3, 40}) {
    Json user_state = Json::object();
    auto& members = user_state.get_ref<Json::object_t&>();
    for (int i = 0; i < count; ++i)
      members.emplace_back("u|main|openvpn|" + std::to_string(i), Json{{"rx", i}});
    // Key "1" is stored again at the end with rx 100. The lookup must still give position 1 and rx
    // 1 in both sizes, so an index may not let a later key replace an earlier one.
    members.emplace_back("u|main|openvpn|1", Json{{"rx", 100}});
    Stored stored(user_state);
    const PreviousReadings& prev = stored.previous();
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(prev.index_of("u|main|openvpn|" + std::to_string(i)), static_cast<size_t>(i));
    EXPECT_EQ(prev[prev.index_of("u|main|openvpn|1")].rx, 1) << count;
    EXPECT_EQ(prev.index_of("u|main|openvpn|Z"), PreviousReadings::npos) << count;
    EXPECT_EQ(prev.index_of(""), PreviousReadings::npos) << count;
  }
}

TEST(SplitStateKey, FirstThreeSeparatorsOnly) {
  struct Case {
    Json key;
    std::optional<StateKeyParts> expected;
  };
  // Whatever follows the third separator belongs to the last part, separators included, so an
  // identity such as "wg|P" survives whole. Empty parts are allowed: "|||" splits into four of
  // them. With fewer than three separators, or a key that is not text, there is no result.
  const Case cases[] = {
      {"alice|main|openvpn|10.8.0.6", StateKeyParts{"alice", "main", "openvpn", "10.8.0.6"}},
      {"alice|main|openvpn", std::nullopt},
      {"a|b|c|d|e", StateKeyParts{"a", "b", "c", "d|e"}},
      {"bob|main|wg1|wg|P", StateKeyParts{"bob", "main", "wg1", "wg|P"}},
      {"u|main|singbox|", StateKeyParts{"u", "main", "singbox", ""}},
      {"|||", StateKeyParts{"", "", "", ""}},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {0, std::nullopt},
      {12, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_state_key(c.key), c.expected) << c.key;
}

// An entry of group u|main|openvpn with the given identity, seen `age` seconds ago.
Json entry(double age, const std::string& server_id = "") {
  // A negative age puts last_seen in the future, and the empty default server_id earns no server
  // bonus.
  return {{"rx", 1}, {"tx", 1}, {"last_seen", kNow - age}, {"server_id", server_id}};
}

SessionRecord openvpn_session() {
  return *normalize_session({{"username", "u"},
                             {"server_id", "main"},
                             {"protocol", "OVPN_Local_7505"},
                             {"session_id", "7"},
                             {"v_ip", "10.8.0.6"}});
}

// The scores behind these cases are 100 for a matching identity, 20 for a matching server, and for
// age 30 below 30 s, 20 below 60 s, 10 below 120 s and 0 after that. The best entry must lead the
// runner-up by at least 20, or nothing is chosen: it is better to find no match than to charge
// against the wrong reading. A lone entry needs no score.
TEST_F(StateMatch, FuzzyScoresAgeIdentityAndServerWithMargin) {
  const SessionRecord sess = openvpn_session();
  struct Case {
    const char* name;
    Json stored;
    std::vector<std::string> consumed;
    std::optional<std::string> expected;
  };
  // The filters come before the scores. An entry more than 300 s old, never seen, taken already or
  // of another group is out even if its identity matches, as the never seen key ending in "7"
  // shows. Removing a taken entry also removes its claim as runner-up, which turns a tie into a
  // match in the last case.
  const Case cases[] = {
      {"single candidate, score 0", {{"u|main|openvpn|X", entry(200)}}, {}, "u|main|openvpn|X"},
      {"exactly 300 s old", {{"u|main|openvpn|X", entry(300)}}, {}, "u|main|openvpn|X"},
      {"300.5 s old", {{"u|main|openvpn|X", entry(300.5)}}, {}, std::nullopt},
      {"never seen", {{"u|main|openvpn|7", {{"rx", 1}, {"last_seen", 0}}}}, {}, std::nullopt},
      {"future last_seen", {{"u|main|openvpn|X", entry(-50)}}, {}, "u|main|openvpn|X"},
      {"other group",
       {{"u|node_1|openvpn|X", entry(5)},
        {"v|main|openvpn|X", entry(5)},
        {"u|main|cisco|X", entry(5)}},
       {},
       std::nullopt},
      {"key that does not split", {{"u|main", entry(5)}}, {}, std::nullopt},
      {"consumed", {{"u|main|openvpn|X", entry(5)}}, {"u|main|openvpn|X"}, std::nullopt},
      // 100 identity + 30 age = 130 against 100 identity + 10 age = 110: margin 20 met.
      {"130 v 110",
       {{"u|main|openvpn|10.8.0.6", entry(100)}, {"u|main|openvpn|7", entry(10)}},
       {},
       "u|main|openvpn|7"},
      {"identity by the virtual address",
       {{"u|main|openvpn|X", entry(10)}, {"u|main|openvpn|10.8.0.6", entry(10)}},
       {},
       "u|main|openvpn|10.8.0.6"},
      // 130 against 100 identity + 20 age = 120: margin missed.
      {"130 v 120",
       {{"u|main|openvpn|7", entry(10)}, {"u|main|openvpn|10.8.0.6", entry(40)}},
       {},
       std::nullopt},
      {"equal scores",
       {{"u|main|openvpn|X", entry(10)}, {"u|main|openvpn|Y", entry(20)}},
       {},
       std::nullopt},
      // server bonus: 30 + 20 = 50 against 30.
      {"server bonus",
       {{"u|main|openvpn|X", entry(10)}, {"u|main|openvpn|Y", entry(10, "main")}},
       {},
       "u|main|openvpn|Y"},
      {"server None earns nothing",
       {{"u|main|openvpn|X", entry(10)}, {"u|main|openvpn|Y", entry(10, "None")}},
       {},
       std::nullopt},
      // age bonuses: 30 (<30 s) against 10 (<120 s) is 20 apart.
      {"age 29 v 119",
       {{"u|main|openvpn|X", entry(119)}, {"u|main|openvpn|Y", entry(29)}},
       {},
       "u|main|openvpn|Y"},
      {"age 30 v 119",
       {{"u|main|openvpn|X", entry(119)}, {"u|main|openvpn|Y", entry(30)}},
       {},
       std::nullopt},
      {"age 59 v 120",
       {{"u|main|openvpn|X", entry(120)}, {"u|main|openvpn|Y", entry(59)}},
       {},
       "u|main|openvpn|Y"},
      {"consumed leaves one",
       {{"u|main|openvpn|X", entry(10)}, {"u|main|openvpn|Y", entry(10)}},
       {"u|main|openvpn|X"},
       "u|main|openvpn|Y"},
  };
  for (const Case& c : cases) {
    Stored stored(c.stored);
    // The group asked for is the same in each case, so the entries for another server, user or
    // protocol have to be turned away by the parts of their own keys.
    EXPECT_EQ(stored.fuzzy("u|main|openvpn", c.consumed, &sess), c.expected) << c.name;
  }
}

TEST_F(StateMatch, FuzzyWindowFollowsTheClock) {
  const SessionRecord sess = openvpn_session();
  // Here the entry stays as it is and the clock moves, which shows that the age is worked out at
  // the time of each search and not when the readings are loaded.
  Stored stored(Json{{"u|main|openvpn|X", entry(0)}});
  timeutil::advance(300);
  EXPECT_EQ(stored.fuzzy("u|main|openvpn", {}, &sess), "u|main|openvpn|X");
  // The steps add up to 300.5 s, just past the limit, which still includes 300.
  timeutil::advance(0.5);
  EXPECT_EQ(stored.fuzzy("u|main|openvpn", {}, &sess), std::nullopt);
}

TEST_F(StateMatch, FuzzyWithoutSessionScoresAgeOnly) {
  // With identifiers, "7" would add 100 and win; without a session both score 30.
  Stored stored(Json{{"u|main|openvpn|7", entry(10, "main")}, {"u|main|openvpn|X", entry(10)}});
  // The score is 30 against 30, a tie, so nothing is chosen. The stored server "main" earns
  // nothing either without a session to compare it with; its 20 points would have been enough to
  // win.
  EXPECT_EQ(stored.fuzzy("u|main|openvpn"), std::nullopt);
  const SessionRecord sess = openvpn_session();
  // With the session, "7" scores 100 + 30 + 20 = 150 against 30.
  EXPECT_EQ(stored.fuzzy("u|main|openvpn", {}, &sess), "u|main|openvpn|7");
}

TEST_F(StateMatch, FuzzyNeverMatchesSingBoxGroups) {
  SessionRecord sess =
      *normalize_session({{"username", "c"}, {"protocol", "SINGBOX"}, {"session_id", "c1"}});
  // The entry is 5 s old and its key is the very one asked for, yet it isn't chosen: for this
  // family the search gives nothing, however well an entry fits.
  Stored stored(Json{{"c|main|singbox|c1", entry(5)}});
  EXPECT_EQ(stored.fuzzy("c|main|singbox|c1", {}, &sess), std::nullopt);
}

TEST(ComputeProtocolDelta, ResetRulesPerFamily) {
  struct Case {
    const char* proto;
    int64_t cur_rx, cur_tx, prev_rx, prev_tx;
    int64_t delta_rx, delta_tx;
  };
  // Without a drop, each delta is current minus previous. After a drop, openvpn, cisco, singbox
  // and vless judge each direction alone: rx 1000 to 200 gives 0 while tx 500 to 800 still gives
  // 300. For wg a drop in either counter means both restarted, so both current values count in
  // full, 200 and 800. For l2tp a drop in either gives 0 for both. The last row would overflow
  // int64 and is held at its maximum.
  const Case cases[] = {
      {"openvpn", 200, 800, 1000, 500, 0, 300},
      {"cisco", 1200, 400, 1000, 500, 200, 0},
      {"singbox", 10, 10, 20, 20, 0, 0},
      {"vless", 200, 800, 1000, 500, 0, 300},
      // A WireGuard peer made again: its counters started at zero.
      {"wg", 200, 800, 1000, 500, 200, 800},
      {"wg", 1200, 400, 1000, 500, 1200, 400},
      {"l2tp", 200, 800, 1000, 500, 0, 0},
      {"l2tp", 10, 10, 20, 20, 0, 0},
      {"openvpn", 1000, 500, 1000, 500, 0, 0},
      {"wg", 1000, 500, 1000, 500, 0, 0},
      {"openvpn", 1500, 900, 1000, 500, 500, 400},
      {"cisco", 1500, 900, 1000, 500, 500, 400},
      {"singbox", 1500, 900, 1000, 500, 500, 400},
      {"wg", 1500, 900, 1000, 500, 500, 400},
      {"l2tp", 1500, 900, 1000, 500, 500, 400},
      {"openvpn", 5, 5, -10, -20, 15, 25},  // hand-edited negative readings
      {"openvpn", INT64_MAX, 0, -1, 0, INT64_MAX, 0},
  };
  for (const Case& c : cases) {
    ProtocolDelta d = compute_protocol_delta(c.proto, c.cur_rx, c.cur_tx, c.prev_rx, c.prev_tx);
    EXPECT_EQ(d.delta_rx, c.delta_rx) << c.proto << " " << c.cur_rx << "/" << c.cur_tx;
    EXPECT_EQ(d.delta_tx, c.delta_tx) << c.proto << " " << c.cur_rx << "/" << c.cur_tx;
  }
}

TEST(PositionSet, HoldsPositionsOnBothSidesOfItsWord) {
  PositionSet set;
  // Positions 63 and 64 lie on either side of a 64-bit word's edge, and 200 is far beyond it, so
  // both ways of storing a position are used.
  const std::vector<size_t> held = {0, 5, 63, 64, 65, 200};
  for (size_t at : held) set.insert(at);
  // The neighbours of each edge are asked for as well, to catch a shift that wraps round and
  // reports 64 as 0. Position 5000 is beyond anything inserted and must simply be absent.
  for (size_t at : {0, 1, 5, 62, 63, 64, 65, 66, 199, 200, 201, 5000}) {
    const bool expected = std::find(held.begin(), held.end(), at) != held.end();
    EXPECT_EQ(set.contains(at), expected) << at;
  }
  // clear() has to empty the word and the part beyond it, so the held positions on both sides are
  // checked again.
  set.clear();
  for (size_t at : held) EXPECT_FALSE(set.contains(at)) << at;
}

}  // namespace
}  // namespace state_match_test
}  // namespace tarvo::traffic
