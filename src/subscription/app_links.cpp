/*
 * Holds the table of client download links and works out which address applies to each. Addresses
 * are layered: the table's default, then the panel settings, then the sub-admin's own value.
 * normalize_app_link is the one gate for addresses: it throws on a bad one, while the readers of
 * stored data skip such an entry and keep the layer below. The results are keyed by the table's
 * key inside and by its page element in the overrides.
 */
#include "subscription/app_links.hpp"

#include "base/pytext.hpp"
#include "base/regex.hpp"

namespace tarvo::subscription {
namespace {

// Finds a scheme without "//", such as "mailto:someone". The lookahead spares a host with a port:
// in "example.com:8443" a digit follows the colon.
const regex::Regex& other_scheme_pattern() {
  static const regex::Regex pattern(R"(^[A-Za-z][A-Za-z0-9+.-]*:(?!\d))");
  return pattern;
}

const regex::Regex& host_pattern() {
  static const regex::Regex pattern(
      R"(^(\[[0-9A-Fa-f:.]+\]|[^\s/:@\[\]]+\.[^\s/:@\[\]]+)(:\d{1,5})?$)");
  return pattern;
}

// White space (Unicode), a control character below 32, or one of < > " \ `.
const regex::Regex& refused_character() {
  static const regex::Regex pattern(R"([\s\x00-\x1f<>"\\`])");
  return pattern;
}

bool starts_with_http(const std::string& value) {
  const std::string head = pytext::lower(value.substr(0, 8));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte letter
  // counts once.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// What follows the "//" after the scheme, up to the first "/", "?" or "#".
std::string address_part(const std::string& url) {
  const std::size_t start = url.find("//") + 2;
  const std::size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Stored links may come as JSON text or as a value already decoded. Malformed text becomes null,
// which the caller treats as no links.
Json parsed(const Json& raw) {
  if (!raw.is_string()) return raw;
  try {
    return pyjson::loads(raw.get<std::string>());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Entries of one platform must stay next to each other, because subpage_app_link_groups opens a
// new group whenever the platform changes. Stored links are looked up by the key, so a renamed key
// no longer finds its stored address.
const std::vector<AppLink>& subpage_app_links() {
  static const std::vector<AppLink> links = {
      {"openvpn_windows", "windows-link", "Windows", "OpenVPN",
       "https://github.com/OpenVPN/openvpn/releases/download/v2.6.12/"
       "OpenVPN-2.6.12-I001-amd64.msi"},
      {"cisco_windows", "cisco-windows-link", "Windows", "Cisco",
       "https://github.com/openconnect/openconnect-gui/releases/download/v1.5.3/"
       "openconnect-gui-1.5.3-win64.exe"},
      {"wireguard_windows", "wg-windows-link", "Windows", "WireGuard",
       "https://www.wiresock.net/downloads/wiresock-secure-connect-x64-2.4.23.1.exe"},
      {"singbox_windows", "hiddify-windows-link", "Windows", "sing-box (Hiddify)",
       "https://github.com/hiddify/hiddify-app/releases/latest/download/"
       "Hiddify-Windows-Setup-x64.exe"},
      {"openvpn_macos", "macos-link", "macOS", "OpenVPN",
       "https://apps.apple.com/us/app/openvpn-connect-openvpn-app/id590379981"},
      {"cisco_macos", "cisco-macos-link", "macOS", "Cisco",
       "https://apps.apple.com/us/app/cisco-secure-client/id1135064690"},
      {"wireguard_macos", "wg-macos-link", "macOS", "WireGuard",
       "https://apps.apple.com/us/app/wireguard/id1451685025"},
      {"openvpn_android", "android-link", "Android", "OpenVPN",
       "https://play.google.com/store/apps/details?id=net.openvpn.openvpn"},
      {"cisco_android", "cisco-android-link", "Android", "Cisco",
       "https://play.google.com/store/apps/details?id=app.openconnect"},
      {"wireguard_android", "wg-android-link", "Android", "WireGuard",
       "https://play.google.com/store/apps/details?id=com.zaneschepke.wireguardautotunnel"},
      {"singbox_android", "happ-android-link", "Android", "sing-box (Happ)",
       "https://play.google.com/store/apps/details?id=com.happproxy"},
      {"openvpn_ios", "ios-link", "iOS", "OpenVPN",
       "https://apps.apple.com/us/app/openvpn-connect-openvpn-app/id590379981"},
      {"cisco_ios", "cisco-ios-link", "iOS", "Cisco",
       "https://apps.apple.com/us/app/clavister-oneconnect/id1565162466"},
      {"wireguard_ios", "wg-ios-link", "iOS", "WireGuard",
       "https://apps.apple.com/us/app/wireguard/id1441195209"},
      {"singbox_ios", "happ-ios-link", "iOS", "sing-box (Happ)",
       "https://apps.apple.com/us/app/happ-proxy-utility/id6504287215"},
      {"openvpn_other", "default-link", "Other devices", "OpenVPN", "https://openvpn.net/client/"},
      {"wireguard_other", "wg-default-link", "Other devices", "WireGuard",
       "https://www.wireguard.com/install/"},
  };
  return links;
}

std::string subpage_app_link_platform_icon(const std::string& platform) {
  static const std::map<std::string, std::string> icons = {
      {"Windows", "fab fa-windows"},       {"macOS", "fab fa-apple"},
      {"Android", "fab fa-android"},       {"iOS", "fab fa-app-store-ios"},
      {"Other devices", "fas fa-desktop"},
  };
  auto found = icons.find(platform);
  return found == icons.end() ? "fas fa-desktop" : found->second;
}

// Returns "" for "no link": a value that is not text, or text that is blank after trimming.
// Otherwise the result is the trimmed link with a scheme, or an AppLinkError with the reason.
std::string normalize_app_link(const Json& value) {
  if (!value.is_string()) return "";
  std::string link = pytext::strip(value.get<std::string>());
  if (link.empty()) return "";
  if (!starts_with_http(link)) {
    if (link.find("://") != std::string::npos || other_scheme_pattern().match(link)) {
      throw AppLinkError("the link must start with http:// or https://");
    }
    link = "https://" + link;
  }
  if (code_points(link) > SUBPAGE_APP_LINK_MAX_LENGTH) {
    throw AppLinkError("the link is longer than " + std::to_string(SUBPAGE_APP_LINK_MAX_LENGTH) +
                       " characters");
  }
  if (!pytext::is_utf8(link) || refused_character().search(link)) {
    throw AppLinkError("the link contains a space or a character that is not allowed");
  }
  if (!host_pattern().match(address_part(link))) {
    throw AppLinkError("the link does not have a valid address");
  }
  return link;
}

LinkMap stored_app_links(const Json& raw, bool drop_defaults) {
  const Json data = parsed(raw);
  LinkMap out;
  if (!data.is_object()) return out;
  // Walks the table and not the stored object, so unknown keys are dropped and the result follows
  // the table's order.
  for (const AppLink& link : subpage_app_links()) {
    auto member = data.find(link.key);
    if (member == data.end()) continue;
    std::string address;
    try {
      address = normalize_app_link(*member);
    } catch (const AppLinkError&) {
      continue;
    }
    // An empty address never replaces anything, whatever drop_defaults says.
    if (address.empty() || (drop_defaults && address == link.default_address)) continue;
    out.emplace_back(link.key, address);
  }
  return out;
}

// The column's text is wrapped as a JSON string, which parsed() then decodes; a null column gives
// an empty list.
LinkMap stored_app_links(const std::optional<std::string>& column, bool drop_defaults) {
  return column ? stored_app_links(Json(*column), drop_defaults) : LinkMap{};
}

std::map<std::string, std::string> panel_app_links(const Json& settings) {
  std::map<std::string, std::string> links;
  // Every key gets its default first, so the returned map is complete and callers can look up any
  // key of the table.
  for (const AppLink& link : subpage_app_links()) links[link.key] = link.default_address;
  auto stored = settings.find("subpage_app_links");
  if (settings.is_object() && stored != settings.end()) {
    for (auto& [key, address] : stored_app_links(*stored, true)) links[key] = address;
  }
  return links;
}

Json app_link_overrides(const Json& settings, const core::SubAdmin* sub_admin) {
  std::map<std::string, std::string> links = panel_app_links(settings);
  if (sub_admin) {
    // Defaults are kept here, since they can undo the panel's choice. With default A, panel value
    // B and a sub-admin storing A, dropping A would leave B in force; kept, A wins and no override
    // is produced.
    for (auto& [key, address] : stored_app_links(sub_admin->subpage_app_links, false)) {
      links[key] = address;
    }
  }
  Json overrides = Json::object();
  for (const AppLink& link : subpage_app_links()) {
    const std::string& effective = links[link.key];
    // Only real differences are listed, as element: [default, effective]; an empty object means
    // that all links are the defaults.
    if (effective != link.default_address) {
      overrides[link.element] = Json::array({link.default_address, effective});
    }
  }
  return overrides;
}

const Json& subpage_app_link_groups() {
  // Built once, on the first call; later calls share the same object.
  static const Json groups = [] {
    Json out = Json::array();
    for (const AppLink& link : subpage_app_links()) {
      // Compares with the last group only, which gives five groups for the present order of the
      // table.
      if (out.empty() || out.back()["platform"] != link.platform) {
        out.push_back({{"platform", link.platform},
                       {"icon", subpage_app_link_platform_icon(link.platform)},
                       {"links", Json::array()}});
      }
      out.back()["links"].push_back({{"key", link.key},
                                     {"element", link.element},
                                     {"platform", link.platform},
                                     {"app", link.app},
                                     {"default", link.default_address}});
    }
    return out;
  }();
  return groups;
}

}  // namespace tarvo::subscription
