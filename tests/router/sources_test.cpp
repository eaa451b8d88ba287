#include "router/sources.hpp"

#include <gtest/gtest.h>

#include "router/constants.hpp"

namespace tarvo::router {
namespace {

class RouterSourcesTest : public ::testing::Test {
 protected:
  ~RouterSourcesTest() override { set_router_sources({}); }
};

TEST_F(RouterSourcesTest, AddressesFollowTheInstallation) {
  EXPECT_EQ(routing_geoip_ir_url(), "");  // no update server: nothing to fetch
  EXPECT_EQ(singbox_binary_manifest_url(), "");
  EXPECT_EQ(dns_ir_candidates().front(), "217.218.127.127");
  EXPECT_EQ(dns_ir_candidates().size(), 5u);

  RouterSources s;
  s.update_server_url = "https://127.0.0.1:9443//";
  s.geosite_mirror_url_template = "https://127.0.0.1:9444/rule-set/geosite-{slug}.srs";
  s.dns_ir_candidates = {"127.0.0.2"};
  set_router_sources(s);
  EXPECT_EQ(routing_geoip_ir_url(), "https://127.0.0.1:9443/geo/geoip-ir.srs");
  EXPECT_EQ(routing_geosite_ir_url(), "https://127.0.0.1:9443/geo/geosite-ir.srs");
  EXPECT_EQ(singbox_binary_manifest_url(), "https://127.0.0.1:9443/singbox/manifest.json");
  EXPECT_EQ(routing_geosite_category_url("category-ai-!cn"),
            "https://127.0.0.1:9444/rule-set/geosite-category-ai-!cn.srs");
  EXPECT_EQ(dns_ir_candidates(), std::vector<std::string>{"127.0.0.2"});
}

TEST(GeositeCategories, OnlyTheTwoTablesSlugs) {
  for (const char* slug : {"instagram", "category-ai-!cn", "steam", "escapefromtarkov"}) {
    EXPECT_TRUE(is_geosite_category(slug)) << slug;
  }
  for (const char* slug : {"", "../x", "Instagram", "ir", "steam "}) {
    EXPECT_FALSE(is_geosite_category(slug)) << slug;
  }
}

}  // namespace
}  // namespace tarvo::router
