// Share links to sing-box outbounds: every scheme through the dispatch, with the exact stored
// text of each outbound or the exact failure text, generated tags, and a bounded mutation run
// over the same links.
#include "router/share_links.hpp"

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace tarvo::router {
namespace {

using pyjson::Json;

// The outbound as stored ("config_json"), or "failure: " and the failure text.
std::string outcome(const ShareLinkResult& result) {
  if (const auto* out = std::get_if<ShareLinkOutbound>(&result))
    return pyjson::dumps(out->outbound);
  if (const auto* failure = std::get_if<ShareLinkFailure>(&result)) {
    return "failure: " + failure->message;
  }
  return "nothing";
}

bool is_generated(std::string_view tag, std::string_view prefix) {
  if (!tag.starts_with(prefix) || tag.size() != prefix.size() + 6) return false;
  for (char c : tag.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Case {
  std::string link;
  std::string expected;      // config_json with "<tag>" for a generated tag, or "failure: ..."
  std::string tag_prefix{};  // the prefix of a generated tag
};

const std::string SS_STANDARD = "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTo/Pj8+cGF+c3M=";
const std::string SS_URLSAFE = "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTo_Pj8-cGF-c3M=";
const std::string SS_UNPADDED = "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTo_Pj8-cGF-c3M";
const std::string SS_OUTBOUND = R"("method": "chacha20-ietf-poly1305", "password": "?>?>pa~ss"})";
const std::string PLUGIN_FAILURE =
    "failure: This Shadowsocks link uses a plugin (obfs/v2ray-plugin) -- not supported, the plugin "
    "binary isn't installed on this server.";

// {"v":"2","ps":"VMess ws <Persian name>","add":"vm.example","port":"8443","id":"b831...",
// "aid":"0","scy":"","net":"ws","type":"none","host":"cdn.vm.example","path":"/vm","tls":"tls",
// "sni":"","fp":" chrome ","alpn":"h2,http/1.1","x":12}
const std::string VMESS_WS =
    "eyJ2IjoiMiIsInBzIjoiVk1lc3Mgd3Mg2KrZh9ix2KfZhiIsImFkZCI6InZtLmV4YW1wbGUiLCJwb3J0IjoiODQ0MyIsIm"
    "lkIjoiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwiYWlkIjoiMCIsInNjeSI6IiIsIm5ldCI6Indz"
    "IiwidHlwZSI6Im5vbmUiLCJob3N0IjoiY2RuLnZtLmV4YW1wbGUiLCJwYXRoIjoiL3ZtIiwidGxzIjoidGxzIiwic25pIj"
    "oiIiwiZnAiOiIgY2hyb21lICIsImFscG4iOiJoMixodHRwLzEuMSIsIngiOjEyfQ==";
const std::string VMESS_WS_OUTBOUND =
    R"({"type": "vmess", "tag": "VMess ws \u062a\u0647\u0631\u0627\u0646", "server": "vm.example", )"
    R"("server_port": 8443, "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "security": "auto", )"
    R"("alter_id": 0, "transport": {"type": "ws", "path": "/vm", "headers": {"Host": )"
    R"("cdn.vm.example"}}, "tls": {"enabled": true, "server_name": "cdn.vm.example", "alpn": )"
    R"(["h2", "http/1.1"], "utls": {"enabled": true, "fingerprint": "chrome"}}})";
// {"ps":"grpc","add":"1.2.3.4","port":443,"id":"id-2","aid":0,"net":"grpc","tls":"tls"}
const std::string VMESS_GRPC =
    "eyJwcyI6ImdycGMiLCJhZGQiOiIxLjIuMy40IiwicG9ydCI6NDQzLCJpZCI6ImlkLTIiLCJhaWQiOjAsIm5ldCI6ImdycG"
    "MiLCJ0bHMiOiJ0bHMifQ";
const std::string VMESS_GRPC_OUTBOUND =
    R"({"type": "vmess", "tag": "grpc", "server": "1.2.3.4", "server_port": 443, "uuid": "id-2", )"
    R"("security": "auto", "alter_id": 0, "transport": {"type": "grpc", "service_name": "/"}, )"
    R"("tls": {"enabled": true, "server_name": "1.2.3.4"}})";
// {"ps":"q?>","add":"q.example","port":0,"id":"id-3","net":"quic"}, standard and URL-safe.
const std::string VMESS_QUIC =
    "eyJwcyI6InE/PiIsImFkZCI6InEuZXhhbXBsZSIsInBvcnQiOjAsImlkIjoiaWQtMyIsIm5ldCI6InF1aWMifQ==";
const std::string VMESS_QUIC_URLSAFE =
    "eyJwcyI6InE_PiIsImFkZCI6InEuZXhhbXBsZSIsInBvcnQiOjAsImlkIjoiaWQtMyIsIm5ldCI6InF1aWMifQ==";

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // VLESS: REALITY with flow, no fp.
      {"vless://d342d11e-d424-4583-b36e-524ab1f0afa4@Example.COM:443?type=tcp&security=reality"
       "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2"
       "&flow=xtls-rprx-vision&sni=www.microsoft.com#Reality%20%E2%9C%93",
       R"({"type": "vless", "tag": "Reality \u2713", "server": "example.com", "server_port": 443, )"
       R"("uuid": "d342d11e-d424-4583-b36e-524ab1f0afa4", "flow": "xtls-rprx-vision", "tls": )"
       R"({"enabled": true, "server_name": "www.microsoft.com", "utls": {"enabled": true, )"
       R"("fingerprint": "chrome"}, "reality": {"enabled": true, "public_key": )"
       R"("Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw", "short_id": "6ba85179e30d4fc2"}}})"},
      // ws + tls: the Host header from host, the server name from sni; allowInsecure=0 hides
      // insecure=1; two commas give no empty ALPN; "+" stays in the name.
      {"vless://uuid-1@203.0.113.7:8443?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example.org"
       "&security=tls&sni=sni.example.org&alpn=h2,,http%2F1.1&fp=firefox&allowInsecure=0"
       "&insecure=1#ws+tls",
       R"({"type": "vless", "tag": "ws+tls", "server": "203.0.113.7", "server_port": 8443, )"
       R"("uuid": "uuid-1", "transport": {"type": "ws", "path": "/ws?ed=2048", "headers": )"
       R"({"Host": "cdn.example.org"}}, "tls": {"enabled": true, "server_name": "sni.example.org", )"
       R"("alpn": ["h2", "http/1.1"], "utls": {"enabled": true, "fingerprint": "firefox"}}})"},
      // grpc, security none, an IPv6 host, port 0, the uuid kept as written.
      {"vless://u%40x@[2001:DB8::1]:0?type=grpc&serviceName=gun%20svc&security=none#grpc",
       R"({"type": "vless", "tag": "grpc", "server": "2001:db8::1", "server_port": 443, )"
       R"("uuid": "u%40x", "transport": {"type": "grpc", "service_name": "gun svc"}})"},
      // quic without security: TLS is forced.
      {"vless://uuid-q@quic.example.net?type=quic#quic",
       R"({"type": "vless", "tag": "quic", "server": "quic.example.net", "server_port": 443, )"
       R"("uuid": "uuid-q", "transport": {"type": "quic"}, "tls": {"enabled": true, )"
       R"("server_name": "quic.example.net"}})"},
      // h2 takes the link's host; httpupgrade without any host; ws without any host; a
      // capitalised transport is plain TCP; TLS with insecure and an empty fp.
      {"vless://u@h2.example:2053?type=h2&path=/p#h2",
       R"({"type": "vless", "tag": "h2", "server": "h2.example", "server_port": 2053, )"
       R"("uuid": "u", "transport": {"type": "http", "host": ["h2.example"], "path": "/p"}})"},
      {"vless://u@:8080?type=httpupgrade&sni=#hu",
       R"({"type": "vless", "tag": "hu", "server": null, "server_port": 8080, "uuid": "u", )"
       R"("transport": {"type": "httpupgrade", "host": null, "path": "/"}})"},
      {"vless://u@?type=ws#w",
       R"({"type": "vless", "tag": "w", "server": null, "server_port": 443, "uuid": "u", )"
       R"("transport": {"type": "ws", "path": "/", "headers": {}}})"},
      {"vless://u@h.example?type=WS&security=tls&fp=&insecure=True#caps",
       R"({"type": "vless", "tag": "caps", "server": "h.example", "server_port": 443, )"
       R"("uuid": "u", "tls": {"enabled": true, "server_name": "h.example", "insecure": true}})"},
      {"vless://u@h.example:443?type=kcp", "failure: kcp transport is not supported by sing-box"},
      {"vless://u@h.example?headerType=http",
       "failure: tcp + HTTP header camouflage (headerType=http) is not supported by sing-box"},
      {"vless://u@h.example:65536", "failure: Invalid VLESS link: Port out of range 0-65535"},
      {"vless://u@h.example:abc",
       "failure: Invalid VLESS link: Port could not be cast to integer value as 'abc'"},
      {"vless://u@[::1:443", "failure: Invalid VLESS link: Invalid IPv6 URL"},
      {"vless://uuid-g@g.example",
       R"({"type": "vless", "tag": "<tag>", "server": "g.example", )"
       R"("server_port": 443, "uuid": "uuid-g"})",
       "vless-"},
      {"vless://uuid-g@g.example#",
       R"({"type": "vless", "tag": "<tag>", "server": "g.example", )"
       R"("server_port": 443, "uuid": "uuid-g"})",
       "vless-"},

      // Trojan: an escaped "@" and ":", ws with the host from host and TLS from sni.
      {"trojan://p%40ss%3Aword@trojan.example:443?sni=t.example&type=ws&host=cdn.t.example"
       "#Trojan%20WS",
       R"({"type": "trojan", "tag": "Trojan WS", "server": "trojan.example", "server_port": 443, )"
       R"("password": "p@ss:word", "transport": {"type": "ws", "path": "/", "headers": )"
       R"({"Host": "cdn.t.example"}}, "tls": {"enabled": true, "server_name": "t.example"}})"},
      {"trojan://trojan.example:8443#nouser",
       R"({"type": "trojan", "tag": "nouser", "server": "trojan.example", "server_port": 8443, )"
       R"("password": "", "tls": {"enabled": true, "server_name": "trojan.example"}})"},
      // security none still gets TLS; an unescaped ":" ends the password.
      {"trojan://secret:extra@t2.example:443?security=none&fp=chrome&alpn=h2#none",
       R"({"type": "trojan", "tag": "none", "server": "t2.example", "server_port": 443, )"
       R"("password": "secret", "tls": {"enabled": true, "server_name": "t2.example", "alpn": )"
       R"(["h2"], "utls": {"enabled": true, "fingerprint": "chrome"}}})"},
      {"trojan://pw@t3.example?security=reality&pbk=KEY&sid=ab&fp=safari#r",
       R"({"type": "trojan", "tag": "r", "server": "t3.example", "server_port": 443, )"
       R"("password": "pw", "tls": {"enabled": true, "server_name": "t3.example", "utls": )"
       R"({"enabled": true, "fingerprint": "safari"}, "reality": {"enabled": true, )"
       R"("public_key": "KEY", "short_id": "ab"}}})"},
      {"trojan://pw@t4.example?type=xhttp",
       "failure: xhttp transport is not supported by sing-box"},
      {"trojan://pw@t4.example:99999", "failure: Invalid Trojan link: Port out of range 0-65535"},
      {"trojan://pw@t5.example",
       R"({"type": "trojan", "tag": "<tag>", "server": "t5.example", )"
       R"("server_port": 443, "password": "pw", "tls": {"enabled": )"
       R"(true, "server_name": "t5.example"}})",
       "trojan-"},

      // VMess: padded, padded with a "#name" tail, port as text; unpadded, port as number.
      {"vmess://" + VMESS_WS, VMESS_WS_OUTBOUND},
      {"vmess://" + VMESS_WS + "#Other%20name", VMESS_WS_OUTBOUND},
      {"vmess://" + VMESS_GRPC, VMESS_GRPC_OUTBOUND},
      {"vmess://" + VMESS_GRPC + "==", VMESS_GRPC_OUTBOUND},
      // quic without tls gets TLS; the URL-safe alphabet does not decode.
      {"vmess://" + VMESS_QUIC,
       R"({"type": "vmess", "tag": "q?>", "server": "q.example", "server_port": 443, )"
       R"("uuid": "id-3", "security": "auto", "alter_id": 0, "transport": {"type": "quic"}, )"
       R"("tls": {"enabled": true, "server_name": "q.example"}})"},
      {"vmess://" + VMESS_QUIC_URLSAFE,
       "failure: Invalid VMess link: the data is not valid Base64"},
      // {"add":"z.example","port":"0","id":"i","aid":"0","scy":"aes-128-gcm","net":"tcp",
      // "type":"none"}: port "0" stays 0, no transport, no ps.
      {"vmess://eyJhZGQiOiJ6LmV4YW1wbGUiLCJwb3J0IjoiMCIsImlkIjoiaSIsImFpZCI6IjAiLCJzY3kiOiJhZXMtMT"
       "I4LWdjbSIsIm5ldCI6InRjcCIsInR5cGUiOiJub25lIn0=",
       R"({"type": "vmess", "tag": "<tag>", "server": "z.example", "server_port": 0, "uuid": "i", )"
       R"("security": "aes-128-gcm", "alter_id": 0})",
       "vmess-"},
      // {"ps":"h2","add":"h.example","port":8443.9,"id":"i","aid":2,"net":"h2","tls":"TLS"}
      {"vmess://"
       "eyJwcyI6ImgyIiwiYWRkIjoiaC5leGFtcGxlIiwicG9ydCI6ODQ0My45LCJpZCI6ImkiLCJhaWQiOjIsIm5l"
       "dCI6ImgyIiwidGxzIjoiVExTIn0=",
       R"({"type": "vmess", "tag": "h2", "server": "h.example", "server_port": 8443, "uuid": "i", )"
       R"("security": "auto", "alter_id": 2, "transport": {"type": "http", "host": [], "path": )"
       R"("/"}})"},
      // {"ps":"k",...,"net":"kcp"}; {"ps":"c",...,"net":"tcp","type":"http"}; {"port":"abc"};
      // [1,2]; not Base64 at all; not JSON.
      {"vmess://eyJwcyI6ImsiLCJhZGQiOiJrLmV4YW1wbGUiLCJwb3J0Ijo0NDMsImlkIjoiaSIsIm5ldCI6ImtjcCJ9",
       "failure: kcp transport is not supported by sing-box"},
      {"vmess://"
       "eyJwcyI6ImMiLCJhZGQiOiJjLmV4YW1wbGUiLCJpZCI6ImkiLCJuZXQiOiJ0Y3AiLCJ0eXBlIjoiaHR0cCJ9",
       "failure: tcp + HTTP header camouflage (type=http) is not supported by sing-box"},
      {"vmess://eyJwcyI6ImIiLCJhZGQiOiJiLmV4YW1wbGUiLCJwb3J0IjoiYWJjIiwiaWQiOiJpIn0=",
       "failure: Invalid VMess link: port is not an integer: 'abc'"},
      {"vmess://WzEsMl0=", "failure: Invalid VMess link: the data is not a JSON object"},
      {"vmess://A", "failure: Invalid VMess link: the data is not valid Base64"},
      {"vmess://bm90IGpzb24=", "failure: Invalid VMess link: the data is not JSON"},

      // Shadowsocks SIP002: standard, URL-safe and unpadded Base64 give one outbound.
      {"ss://" + SS_STANDARD + "@ss.example:8388#SS%20one",
       R"({"type": "shadowsocks", "tag": "SS one", "server": "ss.example", "server_port": 8388, )" +
           SS_OUTBOUND},
      {"ss://" + SS_URLSAFE + "@ss.example:8388#SS%20one",
       R"({"type": "shadowsocks", "tag": "SS one", "server": "ss.example", "server_port": 8388, )" +
           SS_OUTBOUND},
      {"ss://" + SS_UNPADDED + "@ss.example:8388?x=1#SS%20one",
       R"({"type": "shadowsocks", "tag": "SS one", "server": "ss.example", "server_port": 8388, )" +
           SS_OUTBOUND},
      // Plain user information with escapes; the legacy form; an IPv6 host; a port above 65535.
      {"ss://2022-blake3-aes-128-gcm:pa%3Ass%40word@ss2.example:443#plain",
       R"({"type": "shadowsocks", "tag": "plain", "server": "ss2.example", "server_port": 443, )"
       R"("method": "2022-blake3-aes-128-gcm", "password": "pa:ss@word"})"},
      {"ss://YWVzLTI1Ni1nY206cGFzc0B3b3JkQGxlZ2FjeS5leGFtcGxlOjgzODg=#Legacy",
       R"({"type": "shadowsocks", "tag": "Legacy", "server": "legacy.example", )"
       R"("server_port": 8388, "method": "aes-256-gcm", "password": "pass@word"})"},
      {"ss://" + SS_UNPADDED + "@[2001:db8::2]:8389#v6",
       R"({"type": "shadowsocks", "tag": "v6", "server": "2001:db8::2", "server_port": 8389, )" +
           SS_OUTBOUND},
      {"ss://" + SS_STANDARD + "@ss.example:70000#",
       R"({"type": "shadowsocks", "tag": "<tag>", "server": "ss.example", "server_port": 70000, )" +
           SS_OUTBOUND,
       "ss-"},
      // A plugin, also with its "=" escaped and behind a "/"; a "/" alone breaks the port.
      {"ss://" + SS_STANDARD + "@ss.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp#p",
       PLUGIN_FAILURE},
      {"ss://" + SS_STANDARD + "@ss.example:8388?plugin%3Dv2ray-plugin", PLUGIN_FAILURE},
      {"ss://" + SS_STANDARD + "@ss.example:8388/?x=1",
       "failure: Invalid Shadowsocks link: the port is not a number: '8388/'"},
      {"ss://bm9jb2xvbg@ss.example:1",
       "failure: Invalid Shadowsocks link: no ':' between the "
       "method and the password"},
      {"ss://" + SS_STANDARD + "@ss.example",
       "failure: Invalid Shadowsocks link: no ':' between "
       "the server and the port"},
      {"ss://Q#x", "failure: Invalid Shadowsocks link: the link is not valid Base64"},
      {"ss://!!!#x", "failure: Invalid Shadowsocks link: no '@' before the server"},

      // Hysteria2: obfs (its password decoded twice), bandwidths, insecure TRUE, hy2://.
      {"hy2://pass%3Aword:ignored@HY.example:0?obfs=salamander&obfs-password=ob%2525fs&up=100"
       "&down=%20200%20&sni=sni.hy&insecure=TRUE&alpn=h3#hy",
       R"({"type": "hysteria2", "tag": "hy", "server": "hy.example", "server_port": 443, )"
       R"("password": "pass:word", "tls": {"enabled": true, "server_name": "sni.hy", "insecure": )"
       R"(true, "alpn": ["h3"]}, "obfs": {"type": "salamander", "password": "ob%fs"}, )"
       R"("up_mbps": 100, "down_mbps": 200})"},
      // Units, decimals, "yes" and an obfs password alone are left out without a failure.
      {"hysteria2://pw@hy2.example:8443?up=100%20Mbps&down=1.5&obfs-password=x&insecure=yes",
       R"({"type": "hysteria2", "tag": "<tag>", "server": "hy2.example", "server_port": 8443, )"
       R"("password": "pw", "tls": {"enabled": true, "server_name": "hy2.example"}})",
       "hysteria2-"},
      {"hy2://pw@h.example:443-450?obfs=salamander#r",
       "failure: Invalid Hysteria2 link: Port could not be cast to integer value as '443-450'"},

      // TUIC: allow_insecure 1 over insecure 0, trimmed options, ALPN pieces not trimmed.
      {"tuic://uuid-t:pa%20ss@tuic.example:8443?congestion_control=%20bbr%20"
       "&udp_relay_mode=native&allow_insecure=1&insecure=0&alpn=h3,%20spdy#tuic",
       R"({"type": "tuic", "tag": "tuic", "server": "tuic.example", "server_port": 8443, )"
       R"("uuid": "uuid-t", "password": "pa ss", "congestion_control": "bbr", )"
       R"("udp_relay_mode": "native", "tls": {"enabled": true, "server_name": "tuic.example", )"
       R"("insecure": true, "alpn": ["h3", " spdy"]}})"},
      {"tuic://uuid-u@[2001:DB8::3]?allow_insecure=0&insecure=1&sni=s.tuic",
       R"({"type": "tuic", "tag": "<tag>", "server": "2001:db8::3", "server_port": 443, )"
       R"("uuid": "uuid-u", "password": "", "tls": {"enabled": true, "server_name": "s.tuic"}})",
       "tuic-"},
      {"tuic://u:p@[2001:db8::3", "failure: Invalid TUIC link: Invalid IPv6 URL"},

      // The dispatch neither trims nor lower-cases, and knows nothing else.
      {"VLESS://u@h.example", "failure: " + std::string(UNSUPPORTED_SHARE_LINK)},
      {" vless://u@h.example", "failure: " + std::string(UNSUPPORTED_SHARE_LINK)},
      {"", "failure: " + std::string(UNSUPPORTED_SHARE_LINK)},
      {"# a comment line", "failure: " + std::string(UNSUPPORTED_SHARE_LINK)},
  };
  return table;
}

TEST(ShareLinks, EachLinkGivesItsStoredOutboundOrItsFailureText) {
  for (const Case& c : cases()) {
    const ShareLinkResult result = routing_parse_node_link(c.link);
    std::string expected = c.expected;
    if (const auto* out = std::get_if<ShareLinkOutbound>(&result)) {
      EXPECT_EQ(Json(out->tag), out->outbound["tag"]) << c.link;
      if (!c.tag_prefix.empty()) {
        EXPECT_TRUE(is_generated(out->tag, c.tag_prefix)) << out->tag << " from " << c.link;
        expected.replace(expected.find("<tag>"), 5, out->tag);
      }
    }
    EXPECT_EQ(outcome(result), expected) << c.link;
  }
}

TEST(ShareLinks, GeneratedTagsAreFreshEachTime) {
  std::set<std::string> tags;
  for (int i = 0; i < 20; ++i) {
    tags.insert(std::get<ShareLinkOutbound>(routing_parse_node_link("tuic://u@h.example")).tag);
  }
  EXPECT_GT(tags.size(), 15u);
}

TEST(ShareLinks, AParserHandedAnotherSchemeGivesNothing) {
  EXPECT_EQ(outcome(routing_parse_vless("trojan://pw@h.example:1")), "nothing");
  EXPECT_EQ(outcome(routing_parse_trojan("vless://u@h.example:99999")), "nothing");
  EXPECT_EQ(outcome(routing_parse_hysteria2("tuic://u@h.example")), "nothing");
  EXPECT_EQ(outcome(routing_parse_tuic("hy2://u@h.example")), "nothing");
  // The URL reading rule drops tabs and line ends and strips leading controls and blanks.
  EXPECT_EQ(outcome(routing_parse_vless(" \x01vl\tess://u@H.example\n#n")),
            R"({"type": "vless", "tag": "n", "server": "h.example", "server_port": 443, )"
            R"("uuid": "u"})");
}

// A VMess link whose members take values of every JSON type.
std::string random_vmess(std::mt19937& rng) {
  static const char* names[] = {"ps",   "add",  "port", "id",  "aid", "scy", "net",
                                "type", "host", "path", "tls", "sni", "fp",  "alpn"};
  static const Json values[] = {nullptr,
                                true,
                                false,
                                0,
                                -1,
                                8443,
                                1e300,
                                2.5,
                                "",
                                " ",
                                "tls",
                                "quic",
                                "ws",
                                "grpc",
                                "h2",
                                "httpupgrade",
                                "kcp",
                                "tcp",
                                "http",
                                "0",
                                " 12 ",
                                "abc",
                                "h2,,h3",
                                Json::array({1}),
                                Json::object()};
  Json data = Json::object();
  for (const char* name : names) {
    if (rng() % 3) data[name] = values[rng() % std::size(values)];
  }
  return "vmess://" + crypto::b64encode(pyjson::dumps(data));
}

std::string mutate(std::string link, const std::vector<std::string>& seeds, std::mt19937& rng) {
  static const std::string pieces[] = {"%",
                                       "%4",
                                       "%40",
                                       "%zz",
                                       "@",
                                       ":",
                                       "[",
                                       "]",
                                       "#",
                                       "?",
                                       "&",
                                       "=",
                                       "/",
                                       "+",
                                       "-",
                                       "_",
                                       "\xff",
                                       "\xc3",
                                       std::string(1, '\0'),
                                       "==",
                                       "::",
                                       ",",
                                       "65536",
                                       "0",
                                       "plugin=",
                                       "type=quic",
                                       "security=reality"};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const size_t at = link.empty() ? 0 : rng() % (link.size() + 1);
    switch (rng() % 5) {
      case 0:
        link.insert(at, pieces[rng() % std::size(pieces)]);
        break;
      case 1:
        if (at < link.size()) link.erase(at, 1 + rng() % 8);
        break;
      case 2:
        if (at < link.size()) link[at] = static_cast<char>(rng() % 256);
        break;
      case 3:
        link.resize(at);
        break;
      default: {
        const std::string& other = seeds[rng() % seeds.size()];
        link = link.substr(0, at) + other.substr(std::min(other.size(), at));
      }
    }
  }
  return link;
}

// Stands in for a fuzzer over the dispatch: random mutations of the table's links and VMess
// bodies of random member types, bounded in count and time. Every input gives an outbound whose
// leading members and tag are right and whose stored text can be written, or a failure text.
TEST(ShareLinks, MutatedLinksNeverCrashAndGiveAnOutboundOrAFailure) {
  std::vector<std::string> seeds;
  for (const Case& c : cases()) seeds.push_back(c.link);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int outbounds = 0;
  for (int i = 0; i < 40000 && std::chrono::steady_clock::now() < until; ++i) {
    const std::string link =
        i % 5 == 4 ? random_vmess(rng) : mutate(seeds[rng() % seeds.size()], seeds, rng);
    const ShareLinkResult result = routing_parse_node_link(link);
    ASSERT_FALSE(std::holds_alternative<std::monostate>(result)) << "seed " << seed;
    if (const auto* failure = std::get_if<ShareLinkFailure>(&result)) {
      ASSERT_FALSE(failure->message.empty()) << link << " seed " << seed;
      continue;
    }
    const Json& outbound = std::get<ShareLinkOutbound>(result).outbound;
    ASSERT_TRUE(outbound.is_object()) << link;
    std::vector<std::string> head;
    for (auto it = outbound.begin(); it != outbound.end() && head.size() < 4; ++it) {
      head.push_back(it.key());
    }
    ASSERT_EQ(head, (std::vector<std::string>{"type", "tag", "server", "server_port"})) << link;
    ASSERT_TRUE(outbound["server_port"].is_number_integer()) << link;
    if (outbound["tag"].is_string()) {
      ASSERT_EQ(std::get<ShareLinkOutbound>(result).tag, outbound["tag"]) << link;
    }
    ASSERT_NO_THROW(pyjson::dumps(outbound)) << link;
    ++outbounds;
  }
  EXPECT_GT(outbounds, 0);
}

}  // namespace
}  // namespace tarvo::router
