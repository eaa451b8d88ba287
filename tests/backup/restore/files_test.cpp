/*
 * Lays out an unpacked backup and a live machine below one temporary root, merges the first into
 * the second and checks contents, modes, times, counts and log lines. SetUp writes the backup
 * tree; a test then adds the live files it needs and calls merge_restore_files, or
 * merge_settings_json_for_restore for the settings step alone. The full overwrite flag chooses
 * between replacing live files and only filling gaps. Both sides share root_, so one relative path
 * names the backup's file through extract() and the live one through root_.path().
 */
#include "backup/restore/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;

// Begins with a slash like the other paths given to root_, and stands for a folder below the
// temporary root, not for the machine's own /tmp.
const std::string kExtract = "/tmp/restore_extract";
// Besides the old database values to be replaced, this holds what a careless rewrite would change:
// a key order that is not alphabetical, a non-ASCII letter and the number 1.50, which must not
// come back as 1.5.
const std::string kBackupSettings =
    "{\"db_engine\": \"postgres\", \"db_user\": \"old_user\", \"db_pass\": \"old\", "
    "\"panel_title\": \"P\u00e4nel\", \"db_name\": \"old_db\", \"weight\": 1.50}";

// The files of a populated backup, by the path below the extraction folder, with their modes.
const std::map<std::string, std::pair<std::string, int>> kBackupFiles = {
    {"root/.secret_key", {"key-1", 0600}},
    {"root/.secret_key.backup", {"key-2", 0600}},
    {"root/ovpnfiles/alice.ovpn", {"client alice\n", 0644}},
    {"root/ovpnfiles/zips/deep/alice.zip", {std::string("PK\0\1\2", 5), 0644}},
    {"etc/openvpn/server/server.conf", {"port 1194\n", 0644}},
    {"etc/openvpn/easy-rsa/pki/private/ca.key", {"CA KEY", 0600}},
    {"etc/openvpn/easy-rsa/easyrsa", {"#!/bin/sh\n", 0755}},
    {"etc/openvpn/extra_peers.json", {"{\"u\": {\"public_key\": \"P\"}}", 0600}},
    {"etc/ipsec.conf", {"config setup\n", 0644}},
    {"etc/ipsec.secrets", {": PSK \"s\"\n", 0600}},
    {"etc/ipsec.d/private/k.pem", {"pem", 0600}},
    {"etc/xl2tpd/xl2tpd.conf", {"[global]\n", 0644}},
    {"etc/ppp/chap-secrets", {"\"alice\" l2tpd \"a\" *\n\"bob\" l2tpd \"b\" *\n", 0600}},
    {"etc/ppp/options.xl2tpd", {"require-mschap-v2\n", 0644}},
    {"etc/ocserv/ocserv.conf", {"tcp-port = 443\n", 0644}},
    {"etc/ocserv/ocpasswd", {"alice:*:$6$a\nbob:*:$6$b\n", 0600}},
    {"etc/wireguard/wg1_peers.json",
     {"{\"alice\": {\"public_key\": \"KA\", \"allowed_ip\": \"10.201.0.2/32\"}}", 0600}},
    {"etc/wireguard/wg1.conf", {"[Interface]\n", 0600}},
    {"etc/iptables/rules.v4", {"*filter\nCOMMIT\n", 0644}},
    {"etc/ssl/tarvocore/cert.pem", {"CERT", 0644}},
    {"etc/tarvo-singbox/config.json", {"{}", 0600}},
    {"etc/tarvo-relay/haproxy.cfg", {"global\n", 0644}},
    // Not restored at file level:
    {"root/instance/users.db", {"SQLite format 3", 0600}},
    {"root/install_l2tp.sh", {"#!/bin/sh\n", 0755}},
    {"root/migrate", {"#!/bin/sh\n", 0755}},
};

class RestoreFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    for (const auto& [rel, file] : kBackupFiles) {
      // The times are set after the content, since writing would move them again. The first entry
      // is the access time and the second the modification time, whose 500 nanoseconds show
      // whether a copy keeps the part below a second.
      root_.write(kExtract + "/" + rel, file.first, file.second);
      // Times of their own, which the copies keep.
      struct timespec times[2] = {{1600000000, 0}, {1600000100, 500}};
      ::utimensat(AT_FDCWD, extract(rel).c_str(), times, 0);
    }
    // Kept out of kBackupFiles because the restored document is not a plain copy, so the loops
    // comparing content and times must not meet it.
    root_.write(kExtract + "/root/settings.json", kBackupSettings, 0600);
    // Folders without a file in them, used to check that a restore creates no folder for its own
    // sake.
    fs::create_directories(extract("etc/ocserv/empty/inner"));
    // A link inside the backup is copied as the file it points to.
    fs::create_directories(extract("etc/openvpn/zz"));
    // The target is relative to the link's own folder, zz, and so leads to
    // etc/openvpn/server/server.conf inside the backup.
    fs::create_symlink("../server/server.conf", extract("etc/openvpn/zz/server.conf.link"));
  }
  // Runs before root_ is destroyed, so the log is detached while its file still exists.
  void TearDown() override { log::reset_for_tests(); }

  std::string extract(const std::string& rel) const { return root_.path(kExtract + "/" + rel); }
  std::string extract_dir() const { return root_.path(kExtract); }
  std::string log_text() { return root_.read("/panel.log"); }
  pyjson::Json live_settings() { return pyjson::loads(root_.read("/root/settings.json")); }
  // The order is user, password, engine, database name. An absent value leaves the backup's own
  // entry as it is and adds none.
  static LiveDatabaseSettings live_db() { return {"tarvo", "secret", "postgres", "tarvo_db"}; }

  testing::TempRoot root_;
};

TEST_F(RestoreFilesTest, AFreshTargetBecomesAReplicaWithItsOwnDatabaseSettings) {
  // The live document lacks a password and a database name, so those two can reach the result only
  // through live_db().
  root_.write("/root/settings.json", "{\"db_engine\": \"postgres\", \"db_user\": \"tarvo\"}", 0600);
  root_.write("/etc/ppp/chap-secrets", "\"zed\" l2tpd \"z\" *\n", 0600);
  root_.write("/etc/ipsec.secrets", "live psk\n", 0600);
  root_.write("/etc/openvpn/live-only.conf", "stays\n");
  root_.write("/root/.secret_key", "live key", 0600);

  RestoreFilesSummary summary = merge_restore_files(extract_dir(), true, live_db());
  // The 22 files of the restored paths and the followed link are copied whole (chap-secrets
  // too, with no merge); the settings step counts as merged.
  EXPECT_EQ(summary.to_json().dump(), R"({"copied":23,"skipped":0,"merged":1})");

  for (const auto& [rel, file] : kBackupFiles) {
    // Three of the 25 entries are left out: the database file, the install script and
    // root/migrate. That gives the 22 files of the count above.
    bool restored = !rel.starts_with("root/instance") && !rel.starts_with("root/install") &&
                    rel != "root/migrate";
    // An assertion that ends the test, because the checks below would otherwise read a file that
    // is not there.
    ASSERT_EQ(root_.exists("/" + rel), restored) << rel;
    if (!restored) continue;
    struct stat st {};
    ::stat(root_.path("/" + rel).c_str(), &st);  // before reading moves the access time
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000100) << rel;
    EXPECT_EQ(st.st_mtim.tv_nsec, 500) << rel;
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000) << rel;
    EXPECT_EQ(root_.read("/" + rel), file.first) << rel;
    EXPECT_EQ(root_.mode("/" + rel), file.second) << rel;
  }
  // The copy has to be a regular file: a link would depend on its target and would not count as
  // content restored.
  EXPECT_FALSE(fs::is_symlink(root_.path("/etc/openvpn/zz/server.conf.link")));
  EXPECT_EQ(root_.read("/etc/openvpn/zz/server.conf.link"), "port 1194\n");
  // Even a full overwrite works file by file: it replaces what the backup holds and deletes
  // nothing else in a live folder.
  EXPECT_EQ(root_.read("/etc/openvpn/live-only.conf"), "stays\n");
  EXPECT_FALSE(root_.exists("/etc/ocserv/empty"));

  // The backup's document with this machine's database settings, in the backup's key order.
  EXPECT_EQ(root_.read("/root/settings.json"),
            "{\n    \"db_engine\": \"postgres\",\n    \"db_user\": \"tarvo\",\n    \"db_pass\": "
            "\"secret\",\n    \"panel_title\": \"P\u00e4nel\",\n    \"db_name\": \"tarvo_db\",\n "
            "   \"weight\": 1.50\n}");
  EXPECT_EQ(root_.mode("/root/settings.json"), 0600);
  // An ordinary restore writes no log line, so a line in the log does point to something left out
  // or unreadable.
  EXPECT_EQ(log_text(), "");

  // A backup without the key file leaves the live one alone and counts nothing for it.
  fs::remove(extract("root/.secret_key"));
  // The first merge put key-1 here. A new text is needed to tell a key left alone from one that
  // was copied earlier.
  root_.write("/root/.secret_key", "newer key", 0600);
  // One fewer than the 23 above; the missing key file is not counted as skipped either.
  EXPECT_EQ(merge_restore_files(extract_dir(), true, live_db()).copied, 22);
  EXPECT_EQ(root_.read("/root/.secret_key"), "newer key");
}

TEST_F(RestoreFilesTest, AnExistingServerOnlyGainsWhatItLacks) {
  const std::string live_settings_text = "{\"db_engine\": \"sqlite\"}";
  root_.write("/root/settings.json", live_settings_text, 0600);
  root_.write("/root/.secret_key", "live key", 0600);
  root_.write("/etc/ipsec.secrets", "live psk\n", 0600);
  root_.write("/etc/ppp/chap-secrets", "\"alice\" l2tpd \"live\" *\n", 0600);
  // Both names exist here with other hashes. An entry is matched by its name, so nothing is
  // missing and the live passwords stay.
  root_.write("/etc/ocserv/ocpasswd", "alice:*:$6$x\nbob:*:$6$y\n", 0600);
  root_.write("/etc/openvpn/extra_peers.json", "{\"v\": {\"public_key\": \"Q\"}}", 0600);
  root_.write("/etc/openvpn/server/server.conf", "live conf\n");

  RestoreFilesSummary summary = merge_restore_files(extract_dir(), false, live_db());
  // settings, key, ipsec.secrets, ocpasswd (nothing missing), server.conf and wg1_peers.json
  // (the database step's) skipped; chap-secrets and extra_peers.json merged; the other 16
  // copied.
  EXPECT_EQ(summary.to_json().dump(), R"({"copied":16,"skipped":6,"merged":2})");
  EXPECT_EQ(root_.read("/root/settings.json"), live_settings_text);
  EXPECT_EQ(root_.read("/root/.secret_key"), "live key");
  EXPECT_EQ(root_.read("/etc/ipsec.secrets"), "live psk\n");
  EXPECT_EQ(root_.read("/etc/openvpn/server/server.conf"), "live conf\n");
  // The live line for alice wins over the backup's and only bob is appended, so a user's current
  // password survives the merge.
  EXPECT_EQ(root_.read("/etc/ppp/chap-secrets"),
            "\"alice\" l2tpd \"live\" *\n\"bob\" l2tpd \"b\" *\n");
  // The live entry keeps its place and the backup's new one follows it.
  EXPECT_EQ(root_.read("/etc/openvpn/extra_peers.json"),
            R"({"v": {"public_key": "Q"}, "u": {"public_key": "P"}})");
  // wg1_peers.json was missing live: the database step makes it of the users it restores.
  EXPECT_FALSE(root_.exists("/etc/wireguard/wg1_peers.json"));
  // The two key files are decided separately: this one was missing and is copied although the live
  // .secret_key was kept.
  EXPECT_EQ(root_.read("/root/.secret_key.backup"), "key-2");

  // A second merge finds everything in place.
  summary = merge_restore_files(extract_dir(), false, live_db());
  // The 16 copied and 2 merged files now lack nothing and join the 6 skipped before, which makes
  // 24. wg1_peers.json is still absent and still counts as skipped.
  EXPECT_EQ(summary.to_json().dump(), R"({"copied":0,"skipped":24,"merged":0})");
}

TEST_F(RestoreFilesTest, TheSettingsStep) {
  const std::string live_text = "{\"db_engine\": \"sqlite\", \"mine\": 1}";
  struct Case {
    const char* name;
    bool live_present;
    bool full_overwrite;
    // In the second case only the user and the name are given: db_user is replaced where it
    // stands, db_name is appended at the end, and no password or engine entry appears.
    LiveDatabaseSettings live;
    const char* backup;  // nullptr: the backup has no settings document
    // The expected return value: true only where the live document was written.
    bool written;
    const char* expected;  // the live document afterwards
    // Defaults to false, so only the two unreadable documents have to set it.
    bool error_logged = false;
  } cases[] = {
      {"existing server keeps its document", true, false, live_db(), kBackupSettings.c_str(), false,
       live_text.c_str()},
      {"a missing live document is restored with this machine's values",
       false,
       false,
       {"u", std::nullopt, std::nullopt, "n"},
       R"({"db_user": "old", "x": [1, 2]})",
       true,
       "{\n    \"db_user\": \"u\",\n    \"x\": [\n        1,\n        2\n    ],\n    "
       "\"db_name\": \"n\"\n}"},
      {"no live values keep the backup's own",
       true,
       true,
       {},
       R"({"db_pass": "b"})",
       true,
       "{\n    \"db_pass\": \"b\"\n}"},
      {"no backup document", true, true, live_db(), nullptr, false, live_text.c_str()},
      {"not JSON", true, true, live_db(), "{\"db_user\": ", false, live_text.c_str(), true},
      {"not an object", true, true, live_db(), "[1, 2]", false, live_text.c_str(), true},
  };
  for (const Case& c : cases) {
    fs::remove(root_.path("/root/settings.json"));
    if (c.live_present) root_.write("/root/settings.json", live_text, 0600);
    // Removes the document of the previous case, so that the case with a null backup really runs
    // without one.
    fs::remove(extract("root/settings.json"));
    if (c.backup) root_.write(kExtract + "/root/settings.json", c.backup);
    // Emptied for each case; otherwise the error line of an earlier case would be found again in a
    // later one.
    root_.write("/panel.log", "");
    log::setup_panel_log(root_.path("/panel.log"));
    EXPECT_EQ(merge_settings_json_for_restore(extract_dir(), c.live, c.full_overwrite), c.written)
        << c.name;
    if (!c.live_present && !c.written) {
      EXPECT_FALSE(root_.exists("/root/settings.json")) << c.name;
    } else {
      EXPECT_EQ(root_.read("/root/settings.json"), c.expected) << c.name;
    }
    // Compared in both directions: an unreadable document must be logged, and a backup that simply
    // has none must not be.
    EXPECT_EQ(log_text().find("Failed to parse backup settings.json: ") != std::string::npos,
              c.error_logged)
        << c.name << "\n"
        << log_text();
  }
  // The move to PostgreSQL switched the file since the restore read it: the switch stands.
  root_.write("/root/settings.json", R"({"db_engine": "postgres", "db_user": "tarvo_user"})", 0600);
  root_.write(kExtract + "/root/settings.json", R"({"x": 1, "db_engine": "sqlite"})");
  // The values passed in still say sqlite and "u", but the file already names postgres and its
  // user, and those two win. Password and name are missing from the file and come from the
  // arguments. By contrast, in the case without live values above, a file that says sqlite adds
  // nothing to the result.
  EXPECT_TRUE(merge_settings_json_for_restore(extract_dir(), {"u", "p", "sqlite", "n"}, true));
  EXPECT_EQ(root_.read("/root/settings.json"),
            "{\n    \"x\": 1,\n    \"db_engine\": \"postgres\",\n    \"db_user\": "
            "\"tarvo_user\",\n    \"db_pass\": \"p\",\n    \"db_name\": \"n\"\n}");
  // An unreadable backup document does not stop the other files.
  root_.write(kExtract + "/root/settings.json", "[1, 2]");
  // The settings step turns from merged to skipped, and the key checked below shows that the file
  // steps ran all the same.
  RestoreFilesSummary summary = merge_restore_files(extract_dir(), true, live_db());
  EXPECT_EQ(summary.skipped, 1);
  EXPECT_EQ(summary.merged, 0);
  EXPECT_EQ(root_.read("/root/.secret_key"), "key-1");
}

TEST_F(RestoreFilesTest, HostileTreesReachNothingOutsideTheBackup) {
  root_.write("/outside/shadow", "root:secret-hash:");
  root_.write("/outside/dir/passwd", "outside tree");
  fs::create_symlink(root_.path("/outside/shadow"), extract("etc/ppp/shadow"));
  // Four steps up from etc/ocserv pass etc, restore_extract and tmp and reach the temporary root,
  // so this link leads to the existing outside/shadow and is not merely dangling.
  fs::create_symlink("../../../../outside/shadow", extract("etc/ocserv/up"));
  fs::create_symlink(root_.path("/outside/dir"), extract("etc/openvpn/linked-dir"));
  // This one stays inside the backup but points to a folder. Only links to files are copied as
  // content, so it must not appear either.
  fs::create_symlink("server", extract("etc/openvpn/inner-dir-link"));
  fs::create_symlink("missing", extract("etc/openvpn/dangling"));
  // A whole restored path that is a link out of the backup.
  fs::remove_all(extract("etc/tarvo-relay"));
  // The folder made by SetUp has to go first, as a link cannot be created over an existing path.
  fs::create_symlink(root_.path("/outside/dir"), extract("etc/tarvo-relay"));
  // A flat credential file that is a link out: never read for a merge either.
  root_.write("/outside/wg9_peers.json", R"({"evil": {"public_key": "E"}})");
  fs::create_symlink(root_.path("/outside/wg9_peers.json"),
                     extract("etc/wireguard/wg9_peers.json"));
  // An existing live file gives a merge something to add to: had the link been read, the entry
  // from outside would show up here.
  root_.write("/etc/wireguard/wg9_peers.json", "{}", 0600);
  // Set-id and sticky bits are not carried over; a pipe is never opened.
  root_.write(kExtract + "/etc/xl2tpd/helper", "#!/bin/sh\n", 0755);
  ::chmod(extract("etc/xl2tpd/helper").c_str(), 07755);
  // Opening a pipe for reading waits for a writer, and there is none, so a copy that opened it
  // would hang the test.
  ASSERT_EQ(::mkfifo(extract("etc/xl2tpd/control").c_str(), 0600), 0);

  merge_restore_files(extract_dir(), true, live_db());
  for (const char* path : {"/etc/ppp/shadow", "/etc/ocserv/up", "/etc/openvpn/linked-dir",
                           "/etc/openvpn/inner-dir-link", "/etc/openvpn/dangling",
                           "/etc/tarvo-relay", "/etc/xl2tpd/control"}) {
    EXPECT_FALSE(root_.exists(path)) << path;
  }
  // Unchanged even under full overwrite: the linked file was neither copied over it nor merged
  // into it.
  EXPECT_EQ(root_.read("/etc/wireguard/wg9_peers.json"), "{}");
  EXPECT_EQ(root_.mode("/etc/xl2tpd/helper"), 0755);
  struct stat st {};
  ::stat(root_.path("/etc/xl2tpd/helper").c_str(), &st);
  // Tests the three special bits directly on the file: 07755 carried over whole would leave 07000
  // here.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  std::string log = log_text();
  // Covers an absolute link, a relative one and a whole restored path, each named in the log by
  // its path inside the backup.
  for (const char* link : {"etc/ppp/shadow was not restored", "etc/ocserv/up was not restored",
                           "etc/tarvo-relay was not restored"}) {
    EXPECT_NE(log.find(link), std::string::npos) << link << "\n" << log;
  }
}

}  // namespace
}  // namespace tarvo::backup
