#pragma once
// The router's fixed values: its rule-set files, the sing-box executable it updates, its
// transparent-proxy plumbing, the relay forwarder, the domestic resolvers, the delay tests and
// the geosite categories it offers. Paths are system paths (mapped under TARVO_ROOT where used).
// The router's changing state lives with the module that owns it.
#include <array>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "core/settings_keys.hpp"

namespace tarvo::router {

// Traffic accounting.
inline constexpr int ROUTING_TRAFFIC_SHORT_HISTORY_MAX = 360;  // samples per key: six hours
inline constexpr int ROUTING_TRAFFIC_SOURCES_TTL = 10;         // seconds a tick reuses its sources

// Rule-set files (sing-box binary rule sets) and their tags.
inline constexpr const char* ROUTING_GEOIP_IR_PATH = "/etc/tarvo-singbox/geoip-ir.srs";
inline constexpr const char* ROUTING_GEOSITE_IR_PATH = "/etc/tarvo-singbox/geosite-ir.srs";
inline constexpr const char* ROUTING_GEOSITE_CATEGORY_DIR = "/etc/tarvo-singbox/geosite";

// The sing-box executable that the update checks by SHA-256 and replaces.
inline constexpr const char* SINGBOX_BINARY_PATH = "/usr/local/bin/tarvo-singbox";

// The settings key of the target for destinations matched by "geoip-ir" and "geosite-ir".
inline constexpr const char* ROUTING_IRAN_DEFAULT_TARGET_KEY =
    core::ROUTING_IRAN_DEFAULT_TARGET_KEY;

// Transparent proxy of the main server's client traffic.
inline constexpr int ROUTING_TPROXY_PORT = 12770;  // the tproxy inbound, on 127.0.0.1
inline constexpr const char* ROUTING_TPROXY_MARK = "4";
inline constexpr const char* ROUTING_TPROXY_TABLE = "104";
inline constexpr const char* ROUTING_TPROXY_CHAIN_PREFIX = "TARVORT";
inline constexpr const char* ROUTING_TPROXY_INBOUND_TAG = "__routing_tproxy_in__";

// Ports whose firewall rules the port-rule cleaner never touches.
inline const std::set<int> ROUTING_RESERVED_PORTS = {ROUTING_TPROXY_PORT};

// Relays.
inline constexpr const char* ROUTING_RELAY_MARK = "20";
inline constexpr const char* ROUTING_RELAY_TABLE = "120";
inline constexpr const char* ROUTING_RELAY_HAPROXY_CONFIG_PATH = "/etc/tarvo-relay/haproxy.cfg";
inline constexpr const char* ROUTING_RELAY_HAPROXY_SERVICE = "tarvo-relay-haproxy";
inline constexpr int ROUTING_RELAY_BRIDGE_PORT_START = 28000;
inline constexpr int ROUTING_RELAY_HEALTHCHECK_TIMEOUT = 5;  // seconds
inline constexpr const char* ROUTING_RELAY_BRIDGE_CHAIN = "TARVO_RELAY_BRIDGE";
inline constexpr std::array<const char*, 6> ROUTING_RELAY_PROVISION_STAGES = {
    "Connecting via SSH...",
    "Checking / installing haproxy...",
    "Writing haproxy configuration...",
    "Installing systemd service...",
    "Starting service...",
    "Verifying...",
};
inline constexpr int ROUTING_RELAY_WATCHDOG_INTERVAL = 120;  // seconds
inline constexpr int ROUTING_RELAY_WATCHDOG_FAIL_THRESHOLD = 2;

// Domestic DNS: the default resolvers in order of preference (install.json may name others),
// and how long a pick is reused.
inline constexpr std::array<const char*, 5> ROUTING_DNS_IR_CANDIDATES = {
    "217.218.127.127", "217.218.155.155", "78.157.42.100", "78.157.42.101", "185.55.226.26",
};
inline constexpr int ROUTING_DNS_IR_HEALTH_TTL = 60;  // seconds

// Outbound import and delay tests.
inline constexpr std::array<std::string_view, 7> ROUTING_SHARE_LINK_SCHEMES = {
    "vless://", "vmess://", "trojan://", "ss://", "hysteria2://", "hy2://", "tuic://",
};
inline constexpr int ROUTING_NODE_PING_INTERVAL = 300;  // seconds before a result is due again
inline constexpr int ROUTING_NODE_PING_TICK = 30;       // shortest pause between two passes
inline constexpr int ROUTING_NODE_PING_MAX_PER_TICK = 10;

// Geosite categories offered for "geosite" rules: slug and label, in the order of display and
// of download.
using GeositeCategory = std::pair<const char*, const char*>;
inline constexpr std::array<GeositeCategory, 11> ROUTING_GEOSITE_CATEGORIES = {{
    {"instagram", "Instagram"},
    {"whatsapp", "WhatsApp"},
    {"telegram", "Telegram"},
    {"youtube", "YouTube"},
    {"twitter", "Twitter / X"},
    {"facebook", "Facebook"},
    {"google", "Google"},
    {"netflix", "Netflix"},
    {"discord", "Discord"},
    {"tiktok", "TikTok"},
    {"category-ai-!cn", "AI (ChatGPT, Claude, Gemini, ...)"},
}};
inline constexpr std::array<GeositeCategory, 19> ROUTING_GEOSITE_GAME_CATEGORIES = {{
    {"steam", "Steam (CS, Dota 2)"},
    {"playstation", "PlayStation"},
    {"xbox", "Xbox (Minecraft, Bethesda)"},
    {"nintendo", "Nintendo (Zelda, Mario, Pokemon)"},
    {"epicgames", "Epic Games (Fortnite)"},
    {"ea", "EA (Battlefield, Apex Legends)"},
    {"ubisoft", "Ubisoft (Assassin's Creed)"},
    {"blizzard", "Blizzard (WoW, Overwatch, Diablo)"},
    {"pubg", "PUBG"},
    {"garena", "Garena (Free Fire)"},
    {"rockstar", "Rockstar Games (GTA)"},
    {"mihoyo", "miHoYo (Genshin Impact)"},
    {"hoyoverse", "HoYoverse (Genshin, Honkai)"},
    {"roblox", "Roblox"},
    {"supercell", "Supercell (Clash of Clans/Royale, Brawl Stars)"},
    {"wargaming", "Wargaming (World of Tanks)"},
    {"riot", "Riot Games (League of Legends, Valorant)"},
    {"activision", "Activision (Call of Duty)"},
    {"escapefromtarkov", "Escape from Tarkov"},
}};

// Whether `slug` is one of the two category tables' slugs.
bool is_geosite_category(std::string_view slug);

}  // namespace tarvo::router
