#include "protocols/singbox/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/pyjson.hpp"
#include "core/settings.hpp"
#include "protocols/singbox/reload.hpp"
#include "protocols/singbox/singbox_fixture.hpp"
#include "support/tools.hpp"

namespace tarvo::singbox {
namespace {

using testing_support::install_stats_client;
using testing_support::SingboxTest;

class SingboxConfigTest : public SingboxTest {};

TEST_F(SingboxConfigTest, RepairsToTheSkeletonWithThePanelSections) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, true},
      {"a JSON list", "[1, 2]", true},
      {"not JSON", "{\"inbounds\": [", false},
      {"a number", "42", false},
      {"bad UTF-8", "{\"log\": \"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_singbox_v2ray_api_support_cache();
    std::remove(root_.path(SINGBOX_CONFIG_PATH).c_str());
    if (c.file) write_config(*c.file);
    statistics_supported(c.supported);
    Json config = singbox_load_config();
    Json expected = Json::parse(R"({"log": {"level": "info"}, "inbounds": [],
        "outbounds": [{"type": "direct", "tag": "direct"}],
        "experimental": {"clash_api": {"external_controller": "127.0.0.1:9190"}}})");
    expected["experimental"]["clash_api"]["secret"] = singbox_clash_secret();
    if (c.supported)
      expected["experimental"]["v2ray_api"] = Json::parse(
          R"({"stats": {"enabled": true, "users": [], "inbounds": []}, "listen": "127.0.0.1:9191"})");
    EXPECT_EQ(config, expected);
    if (c.supported) {  // new members go last: stats was made before listen was set
      EXPECT_EQ(config["experimental"]["v2ray_api"].begin().key(), "stats");
    }
    // A load never writes the file.
    EXPECT_EQ(root_.exists(SINGBOX_CONFIG_PATH), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(config_text(), *c.file);
    }
  }
}

TEST_F(SingboxConfigTest, ClashSecretIsKeptInTheSettingsAndReasserted) {
  statistics_supported(false);
  write_config(R"({"experimental": {"clash_api": {"external_controller": "0.0.0.0:1",
      "secret": "", "default_mode": "rule"}}})");
  Json config = singbox_load_config();
  std::string secret = core::load_settings()[SINGBOX_CLASH_SECRET_SETTING].get<std::string>();
  EXPECT_GE(secret.size(), 40u);
  EXPECT_EQ(config["experimental"]["clash_api"], (Json{{"external_controller", "127.0.0.1:9190"},
                                                       {"secret", secret},
                                                       {"default_mode", "rule"}}));
  EXPECT_EQ(singbox_clash_authorization(), "Bearer " + secret);
  // A later process takes the same secret from the settings.
  reset_singbox_clash_secret_cache();
  EXPECT_EQ(singbox_clash_secret(), secret);
  // The controller follows the API base address.
  set_singbox_clash_api_base("http://127.0.82.7:19190");
  EXPECT_EQ(singbox_load_config()["experimental"]["clash_api"]["external_controller"],
            "127.0.82.7:19190");
  set_singbox_clash_api_base(SINGBOX_CLASH_API);
}

TEST_F(SingboxConfigTest, ExperimentalOfAnotherKindIsReplacedAndOthersKept) {
  statistics_supported(false);
  write_config(R"({"route": {"final": "direct"}, "experimental": "x", "dns": {}})");
  Json config = singbox_load_config();
  EXPECT_EQ(config["route"], Json::parse(R"({"final": "direct"})"));
  EXPECT_EQ(config["experimental"].size(), 1u);
  EXPECT_TRUE(config["experimental"]["clash_api"].is_object());
  std::vector<std::string> keys;
  for (auto it = config.begin(); it != config.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"route", "experimental", "dns"}));
}

TEST_F(SingboxConfigTest, UnsupportedBuildLosesTheStatisticsSectionOnly) {
  statistics_supported(false);
  write_config(R"({"experimental": {"cache_file": {"enabled": true},
      "clash_api": {"external_ui": "ui"}, "v2ray_api": {"listen": "127.0.0.1:9191"}}})");
  Json config = singbox_load_config();
  EXPECT_FALSE(config["experimental"].contains("v2ray_api"));
  EXPECT_EQ(config["experimental"]["cache_file"], Json::parse(R"({"enabled": true})"));
  EXPECT_EQ(config["experimental"]["clash_api"]["external_ui"], "ui");
  config["experimental"]["v2ray_api"] = Json::object();
  singbox_save_config(config);
  EXPECT_EQ(config_text().find("v2ray_api"), std::string::npos);
}

TEST_F(SingboxConfigTest, ProbeAnswersAreReusedForAMinute) {
  // No statistics client: false without running the executable, and the path is not looked at
  // again within the minute.
  EXPECT_FALSE(singbox_binary_supports_v2ray_api());
  install_stats_client(root_);
  standins_->reply("tarvo-singbox", {0, "Tags: with_v2ray_api\n"});
  timeutil::advance(59);
  EXPECT_FALSE(singbox_binary_supports_v2ray_api());
  EXPECT_TRUE(standins_->calls("tarvo-singbox").empty());
  timeutil::advance(1);
  EXPECT_TRUE(singbox_binary_supports_v2ray_api());
  ASSERT_EQ(standins_->calls("tarvo-singbox").size(), 1u);
  EXPECT_EQ(standins_->calls("tarvo-singbox")[0].line(), "tarvo-singbox version");

  struct Case {
    const char* name;
    tarvo::testing::Reply reply;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{
           {"tag printed", {0, "sing-box 1.11\nTags: with_quic,with_v2ray_api\n"}, true},
           {"no tag", {0, "sing-box 1.11\nTags: with_quic\n"}, false},
           {"no output", {0, ""}, false},
           {"tag on failure", {1, "with_v2ray_api"}, false},
           {"tag on standard error", {0, "", "with_v2ray_api"}, false},
       }) {
    SCOPED_TRACE(c.name);
    reset_singbox_v2ray_api_support_cache();
    standins_->reply("tarvo-singbox", c.reply);
    standins_->clear_calls();
    EXPECT_EQ(singbox_binary_supports_v2ray_api(), c.expected);
    // The answer, true or false, is reused for 60 s from the probe's start.
    standins_->reply("tarvo-singbox", {0, c.expected ? "" : "with_v2ray_api"});
    timeutil::advance(30);
    EXPECT_EQ(singbox_binary_supports_v2ray_api(), c.expected);
    EXPECT_EQ(standins_->calls("tarvo-singbox").size(), 1u);
  }
  // A missing executable counts as false.
  reset_singbox_v2ray_api_support_cache();
  std::remove(root_.path(SINGBOX_BINARY_PATH).c_str());
  EXPECT_FALSE(singbox_binary_supports_v2ray_api());
}

TEST_F(SingboxConfigTest, StatisticsListsComeFromTheInbounds) {
  statistics_supported(true);
  write_config(R"({"inbounds": [
      {"tag": "vl", "users": [{"name": "bob", "uuid": "1"}, {"name": "alice", "uuid": "2"},
                              {"uuid": "3"}, {"name": ""}, "x"]},
      {"tag": "__routing_tproxy_in__", "users": [{"name": "carol"}]},
      {"users": [{"name": "alice", "password": "p"}]},
      {"tag": "", "users": null},
      "not an inbound",
      {"tag": "tr", "users": {"name": "dave"}}]})");
  Json config = singbox_load_config();
  const Json& stats = config["experimental"]["v2ray_api"]["stats"];
  EXPECT_EQ(stats["users"], Json::parse(R"(["alice", "bob", "carol"])"));
  EXPECT_EQ(stats["inbounds"], Json::parse(R"(["tr", "vl"])"));
  // A writer drops bob's entry: the saved lists follow the changed object.
  config["inbounds"][0]["users"].erase(0);
  singbox_save_config(config);
  Json saved = pyjson::loads(config_text());
  EXPECT_EQ(saved["experimental"]["v2ray_api"]["stats"]["users"],
            Json::parse(R"(["alice", "carol"])"));
  EXPECT_EQ(config, saved);
}

// Real-world inbound sets of each kind, with the members the router and the inbound
// administration add; the file form must be Python's json.dump(indent=2, ensure_ascii=False).
TEST_F(SingboxConfigTest, RealConfigurationsRoundTripByteForByte) {
  statistics_supported(true);
  const std::vector<std::pair<const char*, const char*>> inbounds = {
      {"vless reality", R"({"type": "vless", "tag": "vless-in", "listen": "::",
        "listen_port": 443, "users": [{"name": "علی", "uuid": "4b5b3c1e-1b1a-4c8e-9d1e-2f1b5e7a9c01",
        "flow": "xtls-rprx-vision"}], "tls": {"enabled": true, "server_name": "www.example.com",
        "reality": {"enabled": true, "handshake": {"server": "www.example.com",
        "server_port": 443}, "private_key": "kL3tV0-uVqf1Hk0Zr8m0cTt2dN1eYxW3yZ9sQ4pA8nE",
        "short_id": ["0123abcd", ""]}}})"},
      {"vmess ws", R"({"type": "vmess", "tag": "vmess-ws", "listen": "::", "listen_port": 8080,
        "users": [{"name": "zoë", "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "alterId": 0}],
        "transport": {"type": "ws", "path": "/ray", "max_early_data": 2048,
        "early_data_header_name": "Sec-WebSocket-Protocol"}})"},
      {"trojan tls", R"({"type": "trojan", "tag": "trojan-in", "listen": "0.0.0.0",
        "listen_port": 8443, "users": [{"name": "u1", "password": "p\"q\\r"}],
        "tls": {"enabled": true, "certificate_path": "/etc/ssl/a.pem",
        "key_path": "/etc/ssl/a.key", "alpn": ["h2", "http/1.1"]}})"},
      {"shadowsocks 2022", R"({"type": "shadowsocks", "tag": "ss-in", "listen": "::",
        "listen_port": 8388, "method": "2022-blake3-aes-128-gcm",
        "password": "8JCsPssfgS8tiRwiMlhARg==", "users": [{"name": "😀 emoji",
        "password": "PCD2Z4o12bKUoFa3cC97Hw=="}], "multiplex": {"enabled": false}})"},
      {"hysteria2", R"({"type": "hysteria2", "tag": "hy2-in", "listen": "::",
        "listen_port": 443, "up_mbps": 100, "down_mbps": 1000.5, "obfs": {"type": "salamander",
        "password": "cry_me_a_r1ver"}, "users": [{"name": "u2", "password": "x"}],
        "masquerade": "https://bing.com", "tls": {"enabled": true, "alpn": ["h3"]}})"},
      {"router tproxy and tuic outbound", R"({"type": "tproxy", "tag": "__routing_tproxy_in__",
        "listen": "127.0.0.1", "listen_port": 12770, "network": "udp",
        "udp_timeout": "5m"})"},
  };
  std::string all = "{\"log\": {\"level\": \"warn\", \"timestamp\": true}, \"inbounds\": [";
  for (size_t i = 0; i < inbounds.size(); ++i)
    all += (i ? ", " : "") + std::string(inbounds[i].second);
  all += R"(], "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "tuic",
      "tag": "tuic-out", "server": "1.2.3.4", "server_port": 443,
      "uuid": "2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365", "password": "hello",
      "congestion_control": "bbr", "heartbeat": "10s", "tls": {"enabled": true}}],
      "route": {"rules": [{"inbound": ["__routing_tproxy_in__"], "outbound": "tuic-out"}],
      "final": "direct", "auto_detect_interface": true}})";
  write_config(all);
  Json config = singbox_load_config();
  singbox_save_config(config);
  std::string first = config_text();
  // An independent writer gives the same bytes.
  if (tarvo::testing::on_path("python3")) {
    auto python = tarvo::testing::python_output(
        "import json,sys; d=json.loads(sys.stdin.read());"
        "sys.stdout.write(json.dumps(d, indent=2, ensure_ascii=False))",
        {}, first);
    ASSERT_TRUE(python.has_value());
    EXPECT_EQ(*python, first);
  }
  EXPECT_NE(first.find("\"name\": \"علی\""), std::string::npos);
  EXPECT_NE(first.find("😀 emoji"), std::string::npos);
  EXPECT_EQ(first.back(), '}');
  auto fingerprint = singbox_config_fingerprint();
  // Unchanged documents give the same bytes and the same fingerprint, again and again.
  for (int i = 0; i < 2; ++i) {
    Json again = singbox_load_config();
    singbox_save_config(again);
    EXPECT_EQ(config_text(), first);
    EXPECT_EQ(singbox_config_fingerprint(), fingerprint);
  }
  // Each inbound alone survives as well, with its members in their order.
  Json loaded = pyjson::loads(first);
  for (size_t i = 0; i < inbounds.size(); ++i) {
    SCOPED_TRACE(inbounds[i].first);
    EXPECT_EQ(pyjson::dumps(loaded["inbounds"][i]),
              pyjson::dumps(pyjson::loads(inbounds[i].second)));
  }
}

TEST_F(SingboxConfigTest, NumbersKeepTheirTextAcrossLoadAndSave) {
  statistics_supported(false);
  std::string text =
      "{\n  \"inbounds\": [\n    {\n      \"tag\": \"hy\",\n      \"up_mbps\": 1.50,\n"
      "      \"down_mbps\": 1E3,\n      \"big\": 123456789012345678901234567890\n    }\n  ]\n}";
  write_config(text);
  Json config = singbox_load_config();
  singbox_save_config(config);
  EXPECT_NE(config_text().find("\"up_mbps\": 1.50,\n      \"down_mbps\": 1E3,\n      \"big\": "
                               "123456789012345678901234567890\n"),
            std::string::npos)
      << config_text();
}

TEST_F(SingboxConfigTest, DamagedFileIsNeverReplacedByAWriter) {
  statistics_supported(false);
  const std::string damaged = "{\"inbounds\": [{\"tag\": \"vl\", \"users\": [";
  write_config(damaged);
  // Readers get the skeleton.
  Json config = singbox_load_config();
  EXPECT_EQ(config["inbounds"], Json::array());
  config["inbounds"].push_back(Json{{"tag", "new"}});
  EXPECT_THROW(singbox_save_config(config), SingboxConfigDamaged);
  EXPECT_EQ(config_text(), damaged);
  auto copies = [&] {
    std::vector<std::string> out;
    for (const auto& name : files::list_dir("/etc/tarvo-singbox"))
      if (name.rfind("config.json.bad-", 0) == 0) out.push_back(name);
    return out;
  };
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(copies()[0], "config.json.bad-20240320_120000");
  EXPECT_EQ(root_.read("/etc/tarvo-singbox/" + copies()[0]), damaged);
  EXPECT_EQ(root_.mode("/etc/tarvo-singbox/" + copies()[0]), 0600);
  // A second refusal of the same content keeps no second copy.
  timeutil::advance(5);
  EXPECT_THROW(singbox_save_config(config), SingboxConfigDamaged);
  EXPECT_EQ(copies().size(), 1u);
  // A file that is JSON but not an object is refused as well.
  write_config("[]");
  EXPECT_THROW(singbox_save_config(config), SingboxConfigDamaged);
  EXPECT_EQ(copies().size(), 2u);
  // Once the file is gone, a writer starts from the skeleton.
  std::remove(root_.path(SINGBOX_CONFIG_PATH).c_str());
  Json fresh = singbox_load_config();
  singbox_save_config(fresh);
  EXPECT_EQ(pyjson::loads(config_text())["outbounds"][0]["type"], "direct");
}

TEST_F(SingboxConfigTest, SaveIsAtomicAndPrivate) {
  statistics_supported(false);
  Json config = singbox_load_config();
  singbox_save_config(config);
  EXPECT_EQ(root_.mode(SINGBOX_CONFIG_PATH), 0600);
  // An existing file keeps its mode.
  ::chmod(root_.path(SINGBOX_CONFIG_PATH).c_str(), 0640);
  singbox_save_config(config);
  EXPECT_EQ(root_.mode(SINGBOX_CONFIG_PATH), 0640);
  // No temporary file stays behind.
  EXPECT_EQ(files::list_dir("/etc/tarvo-singbox"),
            (std::vector<std::string>{".keep", "config.json"}));
  // A save into a folder that is not there fails and creates nothing.
  std::filesystem::remove_all(root_.path("/etc/tarvo-singbox"));
  EXPECT_THROW(singbox_save_config(config), std::system_error);
  EXPECT_FALSE(root_.exists("/etc/tarvo-singbox"));
}

TEST_F(SingboxConfigTest, ConcurrentWritersUnderTheLockLoseNothing) {
  statistics_supported(true);
  write_config(R"({"inbounds": [{"type": "trojan", "tag": "tr", "users": []}]})");
  constexpr int kWriters = 8, kEach = 5;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lock(singbox_local_db_lock());
        // The holder may take the lock again (a writer calling another writer's helper).
        std::lock_guard again(singbox_local_db_lock());
        Json config = singbox_load_config();
        config["inbounds"][0]["users"].push_back(
            Json{{"name", "u" + std::to_string(w) + "-" + std::to_string(i)}, {"password", "p"}});
        singbox_save_config(config);
      }
    });
  }
  for (auto& t : writers) t.join();
  Json saved = pyjson::loads(config_text());
  EXPECT_EQ(saved["inbounds"][0]["users"].size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(saved["experimental"]["v2ray_api"]["stats"]["users"].size(),
            static_cast<size_t>(kWriters * kEach));
}

}  // namespace
}  // namespace tarvo::singbox
