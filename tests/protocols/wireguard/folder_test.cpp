// /etc/wireguard as a link to another folder: the panel's WireGuard writers (the peer stores, the
// configurations, the keys) neither change the folder behind it nor write into it, and say why
// naming the folder; the panel's own folder there is given mode 0700 as before.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "nodes/wg/folder.hpp"
#include "nodes/wg/keys.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/temp_root.hpp"

namespace tarvo::wireguard {
namespace {

class WireGuardFolderTest : public testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }
};

TEST_F(WireGuardFolderTest, ALinkAtTheFolderIsNeitherChangedNorWrittenThrough) {
  const std::string behind = "/srv/wg";
  std::filesystem::create_directories(root_.path(behind));
  ::chmod(root_.path(behind).c_str(), 0755);
  root_.write(behind + "/wg1_base.conf", "[Interface]\nPrivateKey = x\n");
  std::filesystem::create_directories(root_.path("/etc"));
  std::filesystem::create_symlink(root_.path(behind), root_.path(nodes::WG1_DIR));
  const pyjson::Json peers = {{"ann", {{"public_key", "P="}, {"allowed_ip", "10.0.0.2"}}}};
  struct Case {
    const char* writer;
    std::function<bool()> write;  // false: refused without an exception
  };
  const Case cases[] = {
      {"the folder's upkeep", [] { return nodes::ensure_wg_dir(), true; }},
      {"the wg1 peer store", [&] { return wg1_save_peers(peers); }},
      {"the wg1 configuration", [] { return wg1_build_conf_from_db(); }},
      {"an instance's folders", [] { return wg_instance_ensure_dirs("wg2"), false; }},
      {"an instance's peer store", [&] { return wg_instance_save_peers("wg2", peers); }},
      {"a file of the folder",
       [] { return nodes::replace_wg_file("/etc/wireguard/wg2_publickey", "K\n"), true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    try {
      EXPECT_FALSE(c.write());
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()).find("/etc/wireguard is a symbolic link, which is not "
                                           "followed"),
                0u)
          << e.what();
    }
    EXPECT_EQ(root_.mode(behind), 0755);
    EXPECT_EQ(files::list_dir(behind), (std::vector<std::string>{"wg1_base.conf"}));
    EXPECT_TRUE(std::filesystem::is_symlink(root_.path(nodes::WG1_DIR)));
  }
  EXPECT_NE(root_.read("/panel.log")
                .find("wg_instance_save_peers failed for wg2: "
                      "/etc/wireguard is a symbolic link"),
            std::string::npos);

  // The panel's own folder in its place: made, and kept at 0700.
  std::filesystem::remove(root_.path(nodes::WG1_DIR));
  EXPECT_TRUE(wg1_save_peers(peers));
  EXPECT_EQ(root_.mode(nodes::WG1_DIR), 0700);
  ::chmod(root_.path(nodes::WG1_DIR).c_str(), 0755);
  EXPECT_TRUE(wg_instance_save_peers("wg2", peers));
  EXPECT_EQ(root_.mode(nodes::WG1_DIR), 0700);
  EXPECT_TRUE(root_.exists("/etc/wireguard/wg2_peers.json"));
}

}  // namespace
}  // namespace tarvo::wireguard
