/*
 * Checks the text forms of Socket.IO packets and of the Engine.IO packets that carry them, with no
 * server running. Tables of texts go through parse_packet, and hand-built packets go through
 * encode_packet, so reading and writing are each held to literal strings and not to one another.
 * The Engine.IO cases cut a body into packets first, then split one packet into its type and the
 * rest.
 */
#include "http/socketio_packet.hpp"

#include <gtest/gtest.h>

namespace tarvo::http::socketio {
namespace {

using pyjson::Json;

TEST(SocketIoPacket, ReadsEveryPart) {
  struct Case {
    std::string text;
    PacketType type;
    std::string nsp;
    std::optional<std::uint64_t> id;
    Json data;
  };
  // The digit after the type starts the ack id, so 212["hello"] is type 2 with id 12. In 51-[...]
  // the dash marks the 1 as an attachment count, and the id stays empty.
  for (const Case& c : {
           Case{"0", PacketType::connect, "/", {}, nullptr},
           Case{R"(0{"token":"t"})", PacketType::connect, "/", {}, Json{{"token", "t"}}},
           Case{"0/admin,", PacketType::connect, "/admin", {}, nullptr},
           Case{"0/admin", PacketType::connect, "/admin", {}, nullptr},
           Case{"1", PacketType::disconnect, "/", {}, nullptr},
           Case{R"(2["hello",1])", PacketType::event, "/", {}, Json::array({"hello", 1})},
           Case{R"(212["hello"])", PacketType::event, "/", 12, Json::array({"hello"})},
           Case{R"(2/admin,7["a"])", PacketType::event, "/admin", 7, Json::array({"a"})},
           Case{R"(31[true])", PacketType::ack, "/", 1, Json::array({true})},
           Case{R"(51-["up",{"_placeholder":true,"num":0}])",
                PacketType::binary_event,
                "/",
                {},
                Json::parse(R"(["up",{"_placeholder":true,"num":0}])")},
       }) {
    SCOPED_TRACE(c.text);
    auto packet = parse_packet(c.text);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->type, c.type);
    EXPECT_EQ(packet->nsp, c.nsp);
    EXPECT_EQ(packet->id, c.id);
    EXPECT_EQ(packet->data, c.data);
  }
  // The long run of nines does not fit the 64-bit id, and 5[1] is a binary event without its count
  // and dash.
  for (std::string bad : {"", "7", "x", "2[\"unclosed\"", "299999999999999999999999[1]", "5[1]"}) {
    EXPECT_FALSE(parse_packet(bad)) << bad;
  }
}

// The data is read with the depth limit of every outside JSON.
TEST(SocketIoPacket, DataNestedPastTheLimitIsRefused) {
  // parse_packet gets this text whole, so the 4 is read as the packet type and the 2 as the id
  // checked below.
  auto event = [](int depth) {
    return "42[\"join\"," + std::string(depth, '[') + std::string(depth, ']') + "]";
  };
  // The event's list is one level itself.
  auto packet = parse_packet(event(pyjson::kMaxDepth - 1));
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->id, 2u);
  EXPECT_FALSE(parse_packet(event(pyjson::kMaxDepth)));
  EXPECT_FALSE(parse_packet(event(150000)));
}

TEST(EngineIoPacket, SplitsBodiesAndReadsTypes) {
  // The literals are split after \x1e because a hex escape would otherwise take in the digits that
  // follow it.
  EXPECT_EQ(split_payload("40\x1e"
                          "42[\"a\"]\x1e"
                          "3"),
            (std::vector<std::string_view>{"40", "42[\"a\"]", "3"}));
  // Pieces number one more than separators, so an empty body still gives one empty piece, which
  // parse_engine_packet refuses.
  EXPECT_EQ(split_payload(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_payload("\x1e"), (std::vector<std::string_view>{"", ""}));
  auto message = parse_engine_packet("42[\"a\"]");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, EngineType::message);
  EXPECT_EQ(message->data, "2[\"a\"]");
  EXPECT_EQ(parse_engine_packet("1")->type, EngineType::close);
  EXPECT_EQ(parse_engine_packet("3probe")->data, "probe");
  for (std::string_view bad : {"", "7", "x"}) EXPECT_FALSE(parse_engine_packet(bad)) << bad;
}

TEST(SocketIoPacket, WritesCompactText) {
  EXPECT_EQ(encode_packet({.type = PacketType::connect, .data = Json{{"sid", "abc"}}}),
            R"(0{"sid":"abc"})");
  EXPECT_EQ(encode_packet({.type = PacketType::connect_error,
                           .nsp = "/x",
                           .data = Json{{"message", "Invalid namespace"}}}),
            R"(4/x,{"message":"Invalid namespace"})");
  EXPECT_EQ(encode_packet({.type = PacketType::ack, .id = 5, .data = Json::array({"é"})}),
            "35[\"\xc3\xa9\"]");
  EXPECT_EQ(encode_packet({.type = PacketType::disconnect}), "1");
  // Text that is not UTF-8 is replaced, not refused.
  EXPECT_EQ(dump_json(Json("a\xff")), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace tarvo::http::socketio
