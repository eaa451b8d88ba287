#include "backup/pre_restore_snapshot.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "backup/archive_fixture.hpp"
#include "backup/checks.hpp"
#include "backup/restore/files.hpp"
#include "backup/storage.hpp"
#include "backup/work_dir.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;
using testing::members_of;
using testing::mode_of;
using testing::ScriptedTar;

constexpr double kNow = 1710923400;  // 2024-03-20 12:00:00 in Tehran
const std::string kName = "pre_restore_safety_20240320_120000.tar.gz";
const std::string kStored = "/root/backups/" + kName;

class PreRestoreSnapshotTest : public tarvo::testing::TempRootTest {
 protected:
  void SetUp() override {
    timeutil::set_process_timezone();
    timeutil::use_manual_clock(kNow);
    log::setup_panel_log(root_.path("/panel.log"));
    testing::populate_root(root_);
    set_free_bytes_function([] { return std::uint64_t{1} << 40; });
  }
  void TearDown() override {
    set_free_bytes_function({});
    log::reset_for_tests();
    timeutil::use_system_clock();
  }
  std::string temporary() const { return root_.path(std::string(BACKUP_WORK_DIR) + "/" + kName); }
  std::string error_of_snapshot() {
    try {
      create_pre_restore_snapshot(nullptr);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(PreRestoreSnapshotTest, StoresAFullArchiveUnderItsOwnName) {
  ScriptedTar tar("$REAL_TAR \"$@\"; touch -d @1700000000 \"$3\"; exit 1");
  EXPECT_EQ(create_pre_restore_snapshot(nullptr), kStored);
  std::string stored = root_.path(kStored);
  EXPECT_EQ(mode_of(stored), 0600);
  EXPECT_EQ(mode_of(root_.path("/root/backups")), 0700);
  struct stat st {};
  ::stat(stored.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);  // the temporary archive's
  EXPECT_FALSE(fs::exists(temporary()));
  auto names = members_of(stored);
  for (const char* member : {"root/settings.json", "root/instance/users.db", "etc/ppp/chap-secrets",
                             "etc/openvpn/ccd-link", "root/install_l2tp.sh"}) {
    EXPECT_TRUE(names.count(member)) << member;
  }
  EXPECT_NE(root_.read("/panel.log")
                .find("Pre-restore snapshot: tar reported changed-file warnings (non-fatal): "),
            std::string::npos);
  // A second snapshot of the same second replaces the stored one.
  EXPECT_EQ(create_pre_restore_snapshot(nullptr), kStored);
  // Listed among the stored archives and never pruned, however old.
  std::vector<StoredBackup> recent = recent_backups();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].filename, kName);
  cleanup_old_backups(0);
  EXPECT_TRUE(fs::exists(stored));
}

TEST_F(PreRestoreSnapshotTest, FailuresLeaveNeitherAStoredCopyNorTheTemporaryArchive) {
  struct Case {
    const char* script;  // tar's part; nullptr: the real tar
    const char* settings;
    bool remove_paths;
    const char* error;  // its start
  } cases[] = {
      {nullptr, R"({"db_engine": "postgres", "db_name": "panel"})", false,
       "Pre-restore database dump failed."},
      {nullptr, nullptr, true, "No files found to include in the pre-restore safety snapshot."},
      {"$REAL_TAR \"$@\"; exit 2", nullptr, false, "Command 'tar --ignore-failed-read -pczf "},
      {"head -c 99 /dev/zero > \"$3\"", nullptr, false, "Generated pre-restore snapshot is empty."},
      {"head -c 100 /dev/zero > \"$3\"", nullptr, false, "Backup archive failed integrity check: "},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ScriptedTar> tar;
    if (c.script) tar = std::make_unique<ScriptedTar>(c.script);
    fs::remove_all(root_.path("/root"));
    fs::remove_all(root_.path("/etc"));
    if (!c.remove_paths) testing::populate_root(root_);
    if (c.settings) root_.write("/root/settings.json", c.settings);
    std::string error = error_of_snapshot();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_FALSE(fs::exists(root_.path(kStored))) << c.error;
    EXPECT_FALSE(fs::exists(temporary())) << c.error;
  }
  // Not enough free space stops the snapshot before tar.
  set_free_bytes_function([] { return std::uint64_t{10}; });
  EXPECT_TRUE(error_of_snapshot().starts_with("Not enough disk space for a backup: "));
  EXPECT_FALSE(fs::exists(temporary()));
}

// Only the newest snapshots are kept: a new one deletes those beyond PRE_RESTORE_SNAPSHOTS_KEPT,
// other archives stay, and a failed one deletes nothing.
TEST_F(PreRestoreSnapshotTest, KeepsOnlyTheNewestSnapshots) {
  auto store = [&](const std::string& name, double modified) {
    root_.write("/root/backups/" + name, "old", 0600);
    fs::last_write_time(root_.path("/root/backups/" + name),
                        fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(
                            static_cast<std::time_t>(modified))));
  };
  for (int day = 11; day <= 14; ++day) {
    store("pre_restore_safety_202403" + std::to_string(day) + "_120000.tar.gz", kNow - 20 + day);
  }
  store("backup_20240301_000000.tar.gz", kNow - 90);
  auto stored = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.path("/root/backups"))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  EXPECT_EQ(create_pre_restore_snapshot(nullptr), kStored);
  const std::set<std::string> kept = {kName, "pre_restore_safety_20240314_120000.tar.gz",
                                      "pre_restore_safety_20240313_120000.tar.gz",
                                      "backup_20240301_000000.tar.gz"};
  EXPECT_EQ(stored(), kept);
  EXPECT_NE(
      root_.read("/panel.log")
          .find("Deleted old backup: /root/backups/pre_restore_safety_20240311_120000.tar.gz"),
      std::string::npos);

  fs::remove_all(root_.path("/root/instance"));
  fs::remove_all(root_.path("/etc"));
  fs::remove(root_.path("/root/settings.json"));
  fs::remove(root_.path("/root/.secret_key"));
  fs::remove(root_.path("/root/install_l2tp.sh"));
  timeutil::advance(60);
  EXPECT_TRUE(error_of_snapshot().starts_with("No files found"));
  EXPECT_EQ(stored(), kept);
}

// A disk too full for the stored copy: the copy cut short is removed, and the snapshots already
// there stay. The storage is a tiny tmpfs in a mount namespace of this test's own.
TEST_F(PreRestoreSnapshotTest, ACopyCutShortByAFullDiskLeavesNoStoredCopy) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  }
  const std::string storage = root_.path("/root/backups");
  fs::create_directories(storage);
  ASSERT_EQ(::mount("tarvo-test", storage.c_str(), "tmpfs", 0, "size=16k,mode=0700"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{storage};
  const std::string older = "pre_restore_safety_20240319_120000.tar.gz";
  root_.write("/root/backups/" + older, "old", 0600);
  // Bytes that do not compress: the archive outgrows the storage.
  std::mt19937 random(7);
  std::string noise(256 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  root_.write("/root/instance/users.db", noise, 0600);

  const std::string error = error_of_snapshot();
  EXPECT_TRUE(error.starts_with("filesystem error: cannot copy file: ")) << error;
  EXPECT_FALSE(fs::exists(root_.path(kStored)));
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_EQ(root_.read("/root/backups/" + older), "old");
}

// A snapshot extracted with the real tar and merged into a fresh root gives the same files,
// byte for byte and mode for mode, with the fresh root's database settings kept.
TEST_F(PreRestoreSnapshotTest, RoundTripIntoAFreshRoot) {
  root_.write("/root/settings.json",
              R"({"db_engine": "sqlite", "db_name": "source_db", "panel_port": 8090})", 0600);
  root_.write("/etc/wireguard/wg1_peers.json", R"({"ali": {"public_key": "K"}})", 0600);
  root_.write("/etc/ipsec.secrets", ": PSK \"x\"\n", 0600);
  root_.write("/etc/openvpn/easy-rsa/pki/issued/ali.crt", "CRT", 0644);
  root_.write("/etc/ssl/tarvocore/panel.key", "KEY", 0600);
  root_.write("/etc/tarvo-singbox/config.json", "{}", 0600);
  root_.write("/etc/tarvo-relay/haproxy.cfg", "global\n", 0644);
  root_.write("/etc/iptables/rules.v4", "*filter\nCOMMIT\n", 0644);
  root_.write("/root/ovpnfiles/ali.ovpn", "client\n", 0644);
  root_.write("/etc/xl2tpd/xl2tpd.conf", "[global]\n", 0644);
  root_.write("/etc/ipsec.d/cacerts/ca.pem", "CA", 0644);
  root_.write("/etc/ocserv/connect.sh", "#!/bin/sh\n", 0755);
  std::string source_root = root_.dir();
  std::string snapshot = root_.path(create_pre_restore_snapshot(nullptr));

  tarvo::testing::TempRoot fresh;  // maps the system paths from here on
  fresh.write("/root/settings.json",
              R"({"db_engine": "postgres", "db_user": "u2", "db_pass": "p2", "db_name": "d2"})",
              0600);
  std::string extract = fresh.path("/tmp/extract");
  fs::create_directories(extract);
  proc::Result untar = proc::run({"tar", "-pxzf", snapshot, "-C", extract});
  ASSERT_EQ(untar.exit_code, 0) << untar.err;
  RestoreFilesSummary summary = merge_restore_files(extract, true, {"u2", "p2", "postgres", "d2"});
  EXPECT_EQ(summary.merged, 1);

  int compared = 0;
  auto compare = [&](const fs::path& file) {
    std::string rel = file.string().substr(source_root.size());
    EXPECT_EQ(fresh.read(rel), root_.read(rel)) << rel;
    EXPECT_EQ(fresh.mode(rel), root_.mode(rel)) << rel;
    ++compared;
  };
  for (const char* tree : RESTORE_DIR_PATHS) {
    fs::path top = source_root + "/" + tree;
    if (fs::is_regular_file(top)) compare(top);
    if (!fs::is_directory(top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      if (!entry.is_directory()) compare(entry.path());
    }
  }
  EXPECT_EQ(compared, summary.copied - 1);  // and the secret key
  EXPECT_EQ(fresh.read("/root/.secret_key"), "k3y");
  EXPECT_EQ(fresh.read("/root/settings.json"),
            "{\n    \"db_engine\": \"postgres\",\n    \"db_name\": \"d2\",\n    \"panel_port\": "
            "8090,\n    \"db_user\": \"u2\",\n    \"db_pass\": \"p2\"\n}");
  EXPECT_FALSE(fresh.exists("/root/instance/users.db"));
  EXPECT_FALSE(fresh.exists("/root/install_l2tp.sh"));
}

}  // namespace
}  // namespace tarvo::backup
