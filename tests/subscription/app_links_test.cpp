// The app-download links: the check and normal form of an entered link, reading stored
// overrides, the effective links and the page's overrides map, and the grouped table.
#include "subscription/app_links.hpp"

#include <gtest/gtest.h>

namespace tarvo::subscription {
namespace {

using Json = pyjson::Json;

const char* const SCHEME = "the link must start with http:// or https://";
const char* const LENGTH = "the link is longer than 1000 characters";
const char* const CHARACTERS = "the link contains a space or a character that is not allowed";
const char* const ADDRESS = "the link does not have a valid address";

std::string default_of(const std::string& key) {
  for (const AppLink& link : subpage_app_links()) {
    if (link.key == key) return link.default_address;
  }
  return "";
}

TEST(AppLinkNormalize, AcceptedForms) {
  struct Case {
    Json value;
    std::string out;
  };
  const Case cases[] = {
      {"example.com/app", "https://example.com/app"},
      {"  HTTP://Example.com/x  ", "HTTP://Example.com/x"},
      {"example.com:8443/x", "https://example.com:8443/x"},
      {"https://[2001:db8::1]:8443/a", "https://[2001:db8::1]:8443/a"},
      {"https://example.com:99999/", "https://example.com:99999/"},
      // A port in Persian digits passes the address test.
      {"https://example.com:\u06f8\u06f4\u06f4\u06f3/",
       "https://example.com:\u06f8\u06f4\u06f4\u06f3/"},
      {"https://example.com/it's\x7f", "https://example.com/it's\x7f"},
      {"https://example.com/" + std::string(980, 'a'),
       "https://example.com/" + std::string(980, 'a')},
      {"   ", ""},
      {"\u3000", ""},
      {42, ""},
      {Json::array({"https://example.com"}), ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(normalize_app_link(c.value), c.out);
  }
}

TEST(AppLinkNormalize, RefusalsNameTheFirstFailingStep) {
  struct Case {
    std::string value;
    const char* message;
  };
  const Case cases[] = {
      {"ftp://example.com/f", SCHEME},
      {"mailto:someone@example.com", SCHEME},
      {"market:details?id=x", SCHEME},
      {"example.com/?next=https://example.org", SCHEME},
      {"https://example.com/" + std::string(981, 'a'), LENGTH},
      // 993 characters without a scheme: the prefix makes them 1001.
      {std::string(989, 'a') + ".com", LENGTH},
      {"https://example.com/a b", CHARACTERS},
      {"https://example.com/<x", CHARACTERS},
      {"https://example.com/\u00a0x", CHARACTERS},
      {"https://example.com/\"", CHARACTERS},
      {"https://example.com/\\", CHARACTERS},
      {"https://example.com/`", CHARACTERS},
      {"https://example.com/\x01", CHARACTERS},
      {"https://example.com/\xff\xfe", CHARACTERS},  // bytes that are not UTF-8
      {"https://example.com/a\x9b", CHARACTERS},
      {"localhost:8080", ADDRESS},
      {"https://user@example.com/", ADDRESS},
      {"https://example.com:123456/", ADDRESS},
      {"https://[2001:db8::1/", ADDRESS},
      {"https:///path", ADDRESS},
      {"https://.com/", ADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      normalize_app_link(c.value);
      ADD_FAILURE() << "accepted";
    } catch (const AppLinkError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(AppLinkStored, ReadsOnlyValidEntriesOfTableKeysInTableOrder) {
  const Json stored = {{"wireguard_other", "wg.example.com/get"},
                       {"openvpn_windows", default_of("openvpn_windows")},
                       {"cisco_windows", "ftp://bad"},
                       {"singbox_ios", 7},
                       {"unknown_key", "https://x.example.com"},
                       {"openvpn_macos", "https://mac.example.com"}};
  const LinkMap dropped = {{"openvpn_macos", "https://mac.example.com"},
                           {"wireguard_other", "https://wg.example.com/get"}};
  EXPECT_EQ(stored_app_links(stored, true), dropped);
  LinkMap kept = {{"openvpn_windows", default_of("openvpn_windows")}};
  kept.insert(kept.end(), dropped.begin(), dropped.end());
  EXPECT_EQ(stored_app_links(stored, false), kept);
  // The same object as JSON text; text that is not JSON, a list, null: nothing.
  EXPECT_EQ(stored_app_links(Json(stored.dump()), true), dropped);
  for (const Json& raw : {Json("{not json"), Json::array({1}), Json(), Json("[]")}) {
    EXPECT_TRUE(stored_app_links(raw, true).empty()) << raw.dump();
  }
  EXPECT_TRUE(stored_app_links(std::optional<std::string>(), false).empty());
}

TEST(AppLinkOverrides, MainAdminOverridesAreInheritedAndSubAdminsOverrideAgain) {
  const Json settings = {{"subpage_app_links",
                          {{"openvpn_windows", "https://win.example.com/ovpn.msi"},
                           {"wireguard_ios", "https://ios.example.com/wg"}}}};
  core::SubAdmin own;
  own.subpage_app_links = R"({"singbox_android": "happ.example.com/apk"})";
  core::SubAdmin none;
  // A sub-admin entry equal to the default hides the main admin's override of that link.
  core::SubAdmin back_to_default;
  back_to_default.subpage_app_links = Json({{"wireguard_ios", default_of("wireguard_ios")}}).dump();

  const Json windows =
      Json::array({default_of("openvpn_windows"), "https://win.example.com/ovpn.msi"});
  const Json ios = Json::array({default_of("wireguard_ios"), "https://ios.example.com/wg"});
  const Json happ = Json::array({default_of("singbox_android"), "https://happ.example.com/apk"});
  EXPECT_EQ(app_link_overrides(settings, nullptr).dump(),
            Json({{"windows-link", windows}, {"wg-ios-link", ios}}).dump());
  EXPECT_EQ(
      app_link_overrides(settings, &own).dump(),
      Json({{"windows-link", windows}, {"happ-android-link", happ}, {"wg-ios-link", ios}}).dump());
  EXPECT_EQ(app_link_overrides(settings, &none).dump(),
            Json({{"windows-link", windows}, {"wg-ios-link", ios}}).dump());
  EXPECT_EQ(app_link_overrides(settings, &back_to_default).dump(),
            Json({{"windows-link", windows}}).dump());
  // Nothing stored anywhere; the main admin's entry equal to a default is ignored.
  EXPECT_EQ(app_link_overrides(Json::object(), nullptr), Json::object());
  const Json only_default = {
      {"subpage_app_links", Json({{"openvpn_windows", default_of("openvpn_windows")}}).dump()}};
  EXPECT_EQ(app_link_overrides(only_default, &none), Json::object());
  EXPECT_EQ(panel_app_links(settings).at("openvpn_windows"), "https://win.example.com/ovpn.msi");
  EXPECT_EQ(panel_app_links(settings).size(), 17u);
}

TEST(AppLinkGroups, FivePlatformsInTableOrderWithTheirIcons) {
  const Json& groups = subpage_app_link_groups();
  std::vector<std::tuple<std::string, std::string, std::size_t>> seen;
  for (const Json& group : groups) {
    seen.emplace_back(group["platform"], group["icon"], group["links"].size());
  }
  const std::vector<std::tuple<std::string, std::string, std::size_t>> expected = {
      {"Windows", "fab fa-windows", 4},
      {"macOS", "fab fa-apple", 3},
      {"Android", "fab fa-android", 4},
      {"iOS", "fab fa-app-store-ios", 4},
      {"Other devices", "fas fa-desktop", 2}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(groups[0]["links"][3].dump(), Json({{"key", "singbox_windows"},
                                                {"element", "hiddify-windows-link"},
                                                {"platform", "Windows"},
                                                {"app", "sing-box (Hiddify)"},
                                                {"default", default_of("singbox_windows")}})
                                              .dump());
  for (const AppLink& link : subpage_app_links()) {
    EXPECT_EQ(normalize_app_link(link.default_address), link.default_address) << link.key;
  }
}

}  // namespace
}  // namespace tarvo::subscription
