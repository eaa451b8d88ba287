#include "protocols/singbox/inbound_users.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "protocols/singbox/singbox_fixture.hpp"

namespace tarvo::singbox {
namespace {

using testing_support::SingboxTest;

class SingboxInboundUsersTest : public SingboxTest {
 protected:
  void SetUp() override {
    SingboxTest::SetUp();
    statistics_supported(false);
    write_config(R"({"inbounds": [
        {"type": "vless", "tag": "vl", "users": [{"name": "bob", "uuid": "B"},
                                                  {"name": "alice", "uuid": "A"}]},
        {"type": "vmess", "tag": "vm"}, {"type": "trojan", "tag": "tr"},
        {"type": "shadowsocks", "tag": "ss"}, {"type": "hysteria2", "tag": "hy"}]})");
    // Start from the panel's own form of the file, so that "nothing written" shows as equal
    // bytes.
    Json config = singbox_load_config();
    singbox_save_config(config);
    start_ = config_text();
  }

  Json users_of(const std::string& tag) const {
    Json doc = pyjson::loads(config_text());
    for (const auto& inbound : doc["inbounds"])
      if (inbound["tag"] == tag) return inbound.value("users", Json());
    return nullptr;
  }
  size_t reloads() const { return standins_->calls("systemctl").size(); }

  std::string start_;
};

TEST_F(SingboxInboundUsersTest, EntryFormFollowsTheInboundType) {
  struct Case {
    const char* tag;
    std::optional<std::string> flow;
    const char* entry;
  };
  for (const auto& c : std::vector<Case>{
           {"vl", "xtls-rprx-vision",
            R"({"name": "carol", "uuid": "U", "flow": "xtls-rprx-vision"})"},
           {"vl", "", R"({"name": "carol", "uuid": "U"})"},
           {"vm", "xtls-rprx-vision", R"({"name": "carol", "uuid": "U"})"},
           {"tr", std::nullopt, R"({"name": "carol", "password": "U"})"},
           {"ss", "x", R"({"name": "carol", "password": "U"})"},
           {"hy", std::nullopt, R"({"name": "carol", "password": "U"})"},
       }) {
    SCOPED_TRACE(c.tag);
    EXPECT_TRUE(manage_singbox_user_local_single("  carol \t", c.tag, "U", "add", c.flow));
    Json users = users_of(c.tag);
    ASSERT_TRUE(users.is_array());
    EXPECT_EQ(pyjson::dumps(users.back()), c.entry);
  }
}

TEST_F(SingboxInboundUsersTest, UpdateWritesOnlyWhatChanged) {
  // The same credential again, for an entry that is not last: nothing is written, but the
  // reload is still asked for.
  EXPECT_TRUE(manage_singbox_user_local_single("bob", "vl", "B", "update"));
  EXPECT_EQ(config_text(), start_);
  EXPECT_EQ(reloads(), 1u);
  // A new credential moves the one entry to the end; duplicates collapse.
  write_config(R"({"inbounds": [{"type": "vless", "tag": "vl", "users": [
      {"name": "bob", "uuid": "B", "extra": 1}, {"name": "alice", "uuid": "A"},
      {"name": "bob", "uuid": "B2"}]}]})");
  EXPECT_TRUE(manage_singbox_user_local_single("bob", "vl", "N", "update"));
  EXPECT_EQ(users_of("vl"),
            Json::parse(R"([{"name": "alice", "uuid": "A"}, {"name": "bob", "uuid": "N"}])"));
}

TEST_F(SingboxInboundUsersTest, DeleteMatchesTheExactTrimmedName) {
  write_config(R"({"inbounds": [{"type": "trojan", "tag": "tr", "users": [
      {"name": "Bob", "password": "1"}, {"name": " bob", "password": "2"},
      {"name": "bob", "password": "3"}, {"password": "4"}, {"name": "bob", "password": "5"}]}]})");
  EXPECT_TRUE(manage_singbox_user_local_single(" bob ", "tr", std::nullopt, "delete"));
  EXPECT_EQ(users_of("tr"), Json::parse(R"([{"name": "Bob", "password": "1"},
      {"name": " bob", "password": "2"}, {"password": "4"}])"));
  // A user without an entry: nothing written, reload still asked for (it runs here since the
  // record is gone).
  std::string before = config_text();
  std::remove(root_.path(SINGBOX_APPLIED_DIGEST_PATH).c_str());
  standins_->clear_calls();
  EXPECT_TRUE(manage_singbox_user_local_single("nobody", "tr", std::nullopt, "delete"));
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(reloads(), 1u);
}

TEST_F(SingboxInboundUsersTest, RefusalsWriteNothingAndReloadNothing) {
  struct Case {
    const char* name;
    std::string user;
    std::string tag;
    std::optional<std::string> credential;
    std::string action;
  };
  for (const auto& c : std::vector<Case>{
           {"blank name", "  ", "vl", "X", "add"},
           {"unknown tag", "bob", "nope", "X", "add"},
           {"empty credential", "bob", "vl", "", "update"},
           {"no credential", "bob", "vl", std::nullopt, "add"},
           {"other action", "bob", "vl", "X", "remove"},
           {"no action", "bob", "vl", "X", ""},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(manage_singbox_user_local_single(c.user, c.tag, c.credential, c.action));
    EXPECT_EQ(config_text(), start_);
    EXPECT_EQ(reloads(), 0u);
  }
  EXPECT_NE(panel_log().find("manage_singbox_user_local_single: empty credential for bob/vl"),
            std::string::npos);
}

TEST_F(SingboxInboundUsersTest, InboundWithoutUsersMember) {
  EXPECT_TRUE(manage_singbox_user_local_single("bob", "vm", std::nullopt, "delete"));
  EXPECT_EQ(config_text(), start_);
  EXPECT_TRUE(manage_singbox_user_local_single("bob", "vm", "U", "add"));
  Json inbound = pyjson::loads(config_text())["inbounds"][1];
  EXPECT_EQ(pyjson::dumps(inbound),
            R"({"type": "vmess", "tag": "vm", "users": [{"name": "bob", "uuid": "U"}]})");
}

TEST_F(SingboxInboundUsersTest, DamagedListsStopTheEdit) {
  write_config(R"({"inbounds": ["x", {"type": "trojan", "tag": "tr", "users": []}]})");
  EXPECT_THROW(manage_singbox_user_local_single("bob", "tr", "p", "add"), std::runtime_error);
  write_config(R"({"inbounds": [{"type": "trojan", "tag": "tr", "users": {"a": 1}}]})");
  EXPECT_THROW(manage_singbox_user_local_single("bob", "tr", "p", "add"), std::runtime_error);
  write_config(R"({"inbounds": [{"type": "trojan", "tag": "tr", "users": [1]}]})");
  EXPECT_THROW(manage_singbox_user_local_single("bob", "tr", "p", "add"), std::runtime_error);
  EXPECT_EQ(reloads(), 0u);
  // The lock was released: another writer gets through.
  write_config(R"({"inbounds": [{"type": "trojan", "tag": "tr"}]})");
  EXPECT_TRUE(manage_singbox_user_local_single("bob", "tr", "p", "add"));
}

TEST_F(SingboxInboundUsersTest, SignatureIgnoresOrderOnly) {
  Json a = Json::parse(R"({"name": "a", "uuid": "1"})");
  Json a_reordered = Json::parse(R"({"uuid": "1", "name": "a"})");
  Json b = Json::parse(R"({"name": "b", "password": "é"})");
  EXPECT_TRUE(singbox_users_signature(nullptr).empty());
  EXPECT_TRUE(singbox_users_signature(Json::array()).empty());
  EXPECT_TRUE(singbox_users_signature(Json::array({"text"})).empty());
  EXPECT_EQ(singbox_users_signature(Json::array({a, b})),
            singbox_users_signature(Json::array({b, a})));
  EXPECT_NE(singbox_users_signature(Json::array({a, a})),
            singbox_users_signature(Json::array({a})));
  EXPECT_EQ(singbox_users_signature(Json::array({a})),
            singbox_users_signature(Json::array({a_reordered})));
  EXPECT_NE(singbox_users_signature(Json::parse(R"([{"n": 1}])")),
            singbox_users_signature(Json::parse(R"([{"n": 1.0}])")));
  EXPECT_EQ(singbox_users_signature(Json::array({b})),
            std::vector<std::string>{"{\"name\": \"b\", \"password\": \"é\"}"});
}

TEST_F(SingboxInboundUsersTest, WholeListReplacesOnlyWhenEntriesDiffer) {
  Json reordered = Json::parse(R"([{"uuid": "A", "name": "alice"}, {"name": "bob", "uuid": "B"}])");
  EXPECT_TRUE(singbox_sync_inbound_users_local("vl", reordered));
  EXPECT_EQ(config_text(), start_);
  EXPECT_EQ(reloads(), 1u);
  Json more = Json::parse(R"([{"uuid": "A", "name": "alice"}, {"name": "bob", "uuid": "B"},
      {"name": "zed", "uuid": "Z", "flow": "xtls-rprx-vision"}])");
  EXPECT_TRUE(singbox_sync_inbound_users_local("vl", more));
  EXPECT_EQ(users_of("vl"), more);
  EXPECT_TRUE(singbox_sync_inbound_users_local("vm", Json::array()));
  EXPECT_EQ(users_of("vm"), nullptr);  // an empty list equals a missing one
  EXPECT_FALSE(singbox_sync_inbound_users_local("nope", more));
}

}  // namespace
}  // namespace tarvo::singbox
