/*
 * Merges backup copies of credential files into live ones under a temporary root and checks the
 * resulting bytes, file mode, return value and panel log. The fixture writes the backup below
 * /tmp/extract, calls merge_flat_credentials_file and reads the live file back. Two kinds of file
 * go through that call: text files, where the lines of missing users are appended, and JSON peer
 * stores, where an entry must also bring an address and key that no other account holds. True
 * means the live file was written; false means it was left alone, because there was nothing to add
 * or because the merge failed. The last test holds each file's lock and checks that the merge
 * waits for it.
 */
#include "backup/flat_credentials_merge.hpp"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup {
namespace flat_credentials_merge_test {
namespace {

// Live paths as the panel names them; on disk the tests find them below the temporary root.
const std::string kChap = "/etc/ppp/chap-secrets";
const std::string kOcpasswd = "/etc/ocserv/ocpasswd";
const std::string kWg1 = "/etc/wireguard/wg1_peers.json";

class FlatCredentialsMergeTest : public ::testing::Test {
 protected:
  // The log lies inside the temporary root, so log_text() sees just the lines of the current test.
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }

  // The backup's copy of a live file, in the extraction folder.
  std::string backup(const std::string& live_path, const std::string& content) {
    // Keeps the whole live path below the extraction folder, so /etc/ppp/chap-secrets becomes
    // /tmp/extract/etc/ppp/chap-secrets and its base name stays the same.
    std::string system = "/tmp/extract" + live_path;
    root_.write(system, content);
    return root_.path(system);
  }
  bool merge(const std::string& live_path, const std::string& backup_content) {
    // The two arguments differ in kind: the live path goes in as the panel names it, while the
    // backup path is already resolved to its real place on disk.
    return merge_flat_credentials_file(live_path, backup(live_path, backup_content));
  }
  std::string log_text() { return root_.read("/panel.log"); }
  struct stat stat_of(const std::string& live_path) {
    // Zeroed first because the result of ::stat is not checked: for a missing file the caller gets
    // zeros, not leftover stack bytes.
    struct stat st {};
    ::stat(root_.path(live_path).c_str(), &st);
    return st;
  }

  // Holds the live files, the extracted backup and the log of one test.
  tarvo::testing::TempRoot root_;
};

TEST_F(FlatCredentialsMergeTest, ChapSecretsGainsOnlyTheMissingUsersBackupLinesAsTheyAre) {
  // The live last line has no line end; the backup's passwords for live users differ.
  root_.write(kChap, "# Secrets\n\"alice\" l2tpd \"a1\" *\n\"bob\" l2tpd \"b1\" *", 0600);
  // alice and bob are live already, so their differing backup passwords are ignored. The two
  // comment lines and the blank line carry no user and stay behind.
  EXPECT_TRUE(merge(kChap,
                    "# Secrets for L2TP/IPsec authentication\n"
                    "# client\tserver\tsecret\tIP addresses\n"
                    "\"alice\" l2tpd \"other\" *\n"
                    "\"bob\" l2tpd \"b2\" *\n"
                    "\"carol\" l2tpd \"c\" *\r\n"
                    "  \"dave\" l2tpd \"d\" *\n"
                    "erin l2tpd \"e\" *\n"
                    "\"frank\" l2tpd \"f1\" *\n"
                    "\n"
                    "\"frank\" l2tpd \"f2\" *"));
  // bob's line gains the line end it lacked, or carol would be glued to it. carol's CRLF becomes
  // LF and dave keeps his indent. erin is left out because her name is not in quotes. Both frank
  // lines arrive: a backup line is held against the users that were live before the merge, not
  // against lines just taken.
  EXPECT_EQ(root_.read(kChap),
            "# Secrets\n\"alice\" l2tpd \"a1\" *\n\"bob\" l2tpd \"b1\" *\n"
            "\"carol\" l2tpd \"c\" *\n  \"dave\" l2tpd \"d\" *\n"
            "\"frank\" l2tpd \"f1\" *\n\"frank\" l2tpd \"f2\" *\n");
  EXPECT_EQ(root_.mode(kChap), 0600);
  EXPECT_EQ(log_text(), "");
}

// A backup entry holding, before its line end, a character that ends or rewrites a line (a NUL,
// another control character, a line or paragraph separator) is not merged: the log names the user
// and the file; the other entries are.
TEST_F(FlatCredentialsMergeTest, AnEntryThatWouldBreakItsLineIsNotMerged) {
  // The NUL needs the count constructor: a std::string built from the literal "\0" would stop at
  // the NUL and be empty. The second member is the wording expected in the log.
  const std::pair<std::string, const char*> breakers[] = {
      {std::string(1, '\0'), "a NUL"},
      {"\x0b", "the control character U+000B"},
      {"\xe2\x80\xa8", "a line separator (U+2028)"}};
  // The bad entry is cut off mid-secret so that the breaker can be put inside it, before the
  // entry's end.
  for (const auto& [path, good, bad] : {std::tuple<std::string, std::string, std::string>{
                                            kChap, "\"amy\" l2tpd \"a\" *", "\"mal\" l2tpd \"m"},
                                        {kOcpasswd, "amy:*:$6$x", "mal:*:$6$y"}}) {
    for (const auto& [breaker, named] : breakers) {
      SCOPED_TRACE(path + ": " + named);
      // Emptied for each breaker, or amy would already be live from the previous pass and the
      // merge would return false.
      root_.write(path, "", 0600);
      const std::string evil = bad + breaker + "\" *";
      // Still true, because amy was added; a refused entry does not fail the merge.
      EXPECT_TRUE(merge(path, good + "\n" + evil + "\n"));
      EXPECT_EQ(root_.read(path), good + "\n");
      // The log is not cleared between passes. The text searched for holds the base name, such as
      // chap-secrets, and the breaker's wording, so a line from an earlier pass cannot match.
      EXPECT_NE(log_text().find("entry for mal was not added: user mal: its line of " +
                                path.substr(path.rfind('/') + 1) + " holds " + named +
                                ", which cannot stand on a line of a credential file"),
                std::string::npos)
          << log_text();
    }
  }
}

TEST_F(FlatCredentialsMergeTest, NothingMissingLeavesTheLiveFileUntouched) {
  std::string live = "\"alice\" l2tpd \"a\" *\r\n\"bob\" l2tpd \"b\" *\n";
  root_.write(kChap, live, 0600);
  // Equal content alone would not show that the file was left alone, as rewriting the same bytes
  // gives the same text; the modification time would tell.
  struct stat before = stat_of(kChap);
  // The backup has the same users in another order and with other passwords, which is no reason to
  // write. The live CRLF therefore survives too.
  EXPECT_FALSE(merge(kChap,
                     "# Secrets for L2TP/IPsec authentication\n# client\tserver\n"
                     "\"bob\" l2tpd \"x\" *\n\"alice\" l2tpd \"y\" *\n"));
  struct stat after = stat_of(kChap);
  EXPECT_EQ(root_.read(kChap), live);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // A live last line that ends with a lone CR stays whole without an extra LF.
  root_.write(kChap, "\"alice\" l2tpd \"a\" *\r", 0600);
  // The lone CR counts as a line end, so bob's line follows it directly.
  EXPECT_TRUE(merge(kChap, "\"bob\" l2tpd \"b\" *\n"));
  EXPECT_EQ(root_.read(kChap), "\"alice\" l2tpd \"a\" *\r\"bob\" l2tpd \"b\" *\n");
}

TEST_F(FlatCredentialsMergeTest, AMissingLiveTextFileIsCreatedWithoutHeader) {
  // A backup without entries must not leave an empty live file, nor even the folder for one.
  EXPECT_FALSE(merge(kChap, "# header only\n\n"));
  EXPECT_FALSE(root_.exists(kChap));
  EXPECT_FALSE(root_.exists("/etc/ppp"));
  // Here the folder and file are created from the entries alone, with mode 0600 although no live
  // file gave a mode to keep.
  EXPECT_TRUE(merge(kChap, "# header\n\"alice\" l2tpd \"a\" *\n\"bob\" l2tpd \"b\" *\n"));
  EXPECT_EQ(root_.read(kChap), "\"alice\" l2tpd \"a\" *\n\"bob\" l2tpd \"b\" *\n");
  EXPECT_EQ(root_.mode(kChap), 0600);
}

TEST_F(FlatCredentialsMergeTest, OcpasswdKeysAreTheTextBeforeTheFirstColon) {
  // A live line without a colon is a key as a whole, with the blanks around it removed: "  carol
  // " counts as carol and keeps the backup's carol out.
  root_.write(kOcpasswd, "bob:*:$6$one\n  carol  \n", 0600);
  EXPECT_TRUE(merge(kOcpasswd,
                    "bob:*:$6$two\n"
                    "\n"
                    "   \n"
                    "  :nobody:x\n"
                    "carol:*:$6$c\n"
                    "# note\n"
                    "dave:*:$6$d1\n"
                    "dave:*:$6$d2\n"
                    "Bob:*:$6$B\n"));
  // The blank lines and the line with an empty name before its colon are dropped. "# note" comes
  // over because this format is given no comment syntax here, so it is a key like another. Keys
  // are case-sensitive, which makes Bob a different user from bob, and both dave lines are kept.
  EXPECT_EQ(root_.read(kOcpasswd),
            "bob:*:$6$one\n  carol  \n# note\ndave:*:$6$d1\ndave:*:$6$d2\nBob:*:$6$B\n");
  EXPECT_FALSE(merge(kOcpasswd, "bob:*:$6$three\n"));
}

TEST_F(FlatCredentialsMergeTest, OtherNamesAndMissingOrUnreadableBackupsAddNothing) {
  root_.write("/etc/ocserv/ocpasswd.bak", "a:*:x\n");
  // The base name decides whether a file is merged. ocpasswd.bak and a bare peers.json are passed
  // over silently, while names such as other_peers.json are accepted in a later test.
  EXPECT_FALSE(merge("/etc/ocserv/ocpasswd.bak", "b:*:y\n"));
  EXPECT_FALSE(merge("/etc/wireguard/peers.json", "{\"bob\": {}}"));
  EXPECT_FALSE(root_.exists("/etc/wireguard/peers.json"));
  // Calls the function directly, since the merge() helper would create the backup whose absence is
  // tested.
  EXPECT_FALSE(merge_flat_credentials_file(kChap, root_.path("/tmp/none/chap-secrets")));
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(root_.read("/etc/ocserv/ocpasswd.bak"), "a:*:x\n");

  // Text that is not UTF-8 is a failure, logged; the live file stays.
  root_.write(kChap, "\"alice\" l2tpd \"a\" *\n", 0600);
  // The byte 0xff cannot occur in UTF-8. The failure comes back as false plus a log line, not as
  // an exception.
  EXPECT_FALSE(merge(kChap, "\"b\xff\" l2tpd \"b\" *\n"));
  EXPECT_EQ(root_.read(kChap), "\"alice\" l2tpd \"a\" *\n");
  EXPECT_NE(log_text().find("_merge_flat_credentials_file failed for /etc/ppp/chap-secrets: "),
            std::string::npos)
      << log_text();
}

TEST_F(FlatCredentialsMergeTest, PeerIdentity) {
  using Id = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The expected pair is (address, key); nullopt means that the entry claims none and cannot clash
  // on that side.
  struct Case {
    const char* entry;
    Id id;
  } cases[] = {
      {R"({"allowed_ip": " 10.0.0.2/32 ", "public_key": " K= "})", {"10.0.0.2", "K="}},
      {R"({"allowed_ip": "", "allowed_ips": "10.0.0.3/24"})", {"10.0.0.3", std::nullopt}},
      {R"({"allowed_ip": null, "allowed_ips": 0, "public_key": ""})", {std::nullopt, std::nullopt}},
      {R"({"allowed_ip": "/32", "public_key": "   "})", {std::nullopt, std::nullopt}},
      {R"({"allowed_ip": 7, "public_key": 12})", {"7", "12"}},
      {R"(["10.0.0.2"])", {std::nullopt, std::nullopt}},
      {R"("10.0.0.2")", {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_identity(pyjson::loads(c.entry)), c.id) << c.entry;
}

TEST_F(FlatCredentialsMergeTest, PeerStoresGainMissingUsersWhoseAddressAndKeyAreFree) {
  root_.write(kWg1,
              "{\n  \"alice\": {\"public_key\": \"KA=\", \"allowed_ip\": \"10.201.0.5/32\", "
              "\"weight\": 1.50},\n  \"j\u00f6rg\": {\"public_key\": \"KJ=\", \"allowed_ip\": "
              "\"10.201.0.6/32\"}\n}\n",
              0600);
  // bob clashes with alice's address although the prefix lengths differ (/24 and /32), and carl
  // with her key once the blanks are cut. dora is added first, so emil then fails on her address
  // and ida on her key. gus and hal have neither address nor key and thus nothing to clash with.
  EXPECT_TRUE(merge(kWg1, R"({"alice": {"public_key": "NEW=", "allowed_ip": "10.201.0.9/32"},)"
                          R"( "bob": {"public_key": "KB=", "allowed_ip": "10.201.0.5/24"},)"
                          R"( "carl": {"public_key": " KA= ", "allowed_ip": "10.201.0.10/32"},)"
                          R"( "dora": {"public_key": "KD=", "allowed_ip": "10.201.0.11/32"},)"
                          R"( "emil": {"public_key": "KE=", "allowed_ip": "10.201.0.11/32"},)"
                          R"( "fay": {"allowed_ips": "10.201.0.12/32"},)"
                          R"( "gus": "not an object", "hal": {}, "ida": {"public_key": "KD="}})"));
  // Live members keep their values and order; one line, Python's separators, \u escapes.
  EXPECT_EQ(root_.read(kWg1),
            R"({"alice": {"public_key": "KA=", "allowed_ip": "10.201.0.5/32", "weight": 1.50},)"
            R"( "j\u00f6rg": {"public_key": "KJ=", "allowed_ip": "10.201.0.6/32"},)"
            R"( "dora": {"public_key": "KD=", "allowed_ip": "10.201.0.11/32"},)"
            R"( "fay": {"allowed_ips": "10.201.0.12/32"}, "gus": "not an object", "hal": {}})");
  EXPECT_EQ(root_.mode(kWg1), 0600);
  std::string log = log_text();
  for (const char* refused : {"bob", "carl", "emil", "ida"}) {
    EXPECT_NE(log.find(std::string("Restore: wg1_peers.json entry for ") + refused +
                       " was not added: its address or key is already used by another account "
                       "on this panel"),
              std::string::npos)
        << refused << "\n"
        << log;
  }
  // A user who is already live is skipped without a log line; just a refused newcomer is reported.
  EXPECT_EQ(log.find("alice"), std::string::npos) << log;
  // A second merge adds nothing and leaves the file as it is.
  std::string merged = root_.read(kWg1);
  EXPECT_FALSE(merge(kWg1, R"({"bob": {"public_key": "KB=", "allowed_ip": "10.201.0.5/24"}})"));
  EXPECT_EQ(root_.read(kWg1), merged);
}

TEST_F(FlatCredentialsMergeTest, EmptyLikeAndMissingLiveStores) {
  // Within one backup the first claim wins: b repeats a's address and is dropped, while c has a
  // key of its own and no address.
  const std::string two = R"({"a": {"public_key": "K1", "allowed_ip": "10.1.0.2/32"}, )"
                          R"("b": {"public_key": "K2", "allowed_ip": "10.1.0.2/32"}, )"
                          R"("c": {"public_key": "K3"}})";
  const std::string written = R"({"a": {"public_key": "K1", "allowed_ip": "10.1.0.2/32"}, )"
                              R"("c": {"public_key": "K3"}})";
  // Values that are empty in Python's sense count as a store without peers and are replaced by an
  // object.
  for (const char* live : {"null", "[]", "{}", "0", "\"\""}) {
    root_.write("/etc/wireguard/wg7_peers.json", live, 0600);
    EXPECT_TRUE(merge("/etc/wireguard/wg7_peers.json", two)) << live;
    EXPECT_EQ(root_.read("/etc/wireguard/wg7_peers.json"), written) << live;
  }
  // A missing store (in a folder that is missing too) is written from the backup's members.
  EXPECT_TRUE(merge("/etc/openvpn/x/other_peers.json", two));
  EXPECT_EQ(root_.read("/etc/openvpn/x/other_peers.json"), written);
  EXPECT_EQ(root_.mode("/etc/openvpn/x/other_peers.json"), 0600);
  // With nothing to add, a missing store stays missing.
  EXPECT_FALSE(merge("/etc/wireguard/wg8_peers.json", "{}"));
  EXPECT_FALSE(root_.exists("/etc/wireguard/wg8_peers.json"));
}

// A live store that cannot be understood is kept byte for byte, as replacing it would lose the
// peers it may still hold.
TEST_F(FlatCredentialsMergeTest, DamagedStoresAreNeverMergedOrReplaced) {
  const std::string peer = R"({"bob": {"public_key": "KB", "allowed_ip": "10.1.0.3/32"}})";
  struct Case {
    const char* live;
    const char* backup;
    bool logged;
  } cases[] = {
      {"{\"alice\": {", peer.c_str(), true},  // live not JSON
      {"[1, 2]", peer.c_str(), true},         // live neither an object nor empty-like
      {"\"text\"", peer.c_str(), true},
      {"{}", "{\"bob\": ", false},      // backup not JSON: silent
      {"{}", "[{\"bob\": {}}]", true},  // backup a list
      {"{}", "true", true},
  };
  for (const Case& c : cases) {
    // Each case needs an empty log, or a failure line from the case before would satisfy the
    // search below. The logger is shut before the file is emptied and set up again after.
    log::reset_for_tests();
    root_.write("/panel.log", "");
    log::setup_panel_log(root_.path("/panel.log"));
    root_.write(kWg1, c.live, 0600);
    EXPECT_FALSE(merge(kWg1, c.backup)) << c.live << " / " << c.backup;
    EXPECT_EQ(root_.read(kWg1), c.live);
    std::string log = log_text();
    // Compares "the line was found" with the expected flag, so the silent case is checked as
    // strictly as the logged ones.
    EXPECT_EQ(log.find("_merge_flat_credentials_file failed for /etc/wireguard/wg1_peers.json: ") !=
                  std::string::npos,
              c.logged)
        << c.live << " / " << c.backup << "\n"
        << log;
  }
}

// A merge waits for the owner's lock of the file: the flock on a text file, the store lock of a
// peer store, so a change made through the panel meanwhile is not lost.
TEST_F(FlatCredentialsMergeTest, WaitsForTheOwnersLock) {
  using namespace std::chrono_literals;
  root_.write(kChap, "\"alice\" l2tpd \"a\" *\n", 0600);
  root_.write(kWg1, "{}", 0600);
  root_.write("/etc/wireguard/wg2_peers.json", "{}", 0600);
  // Both backups are written before a lock is taken, so the timed part holds nothing but the
  // merge.
  std::string chap_backup = backup(kChap, "\"bob\" l2tpd \"b\" *\n");
  std::string peer_backup = backup(kWg1, R"({"bob": {"public_key": "KB"}})");
  struct Case {
    std::string live, backup;
    std::function<std::function<void()>()> hold;  // takes the lock; the result releases it
  } cases[] = {
      {kChap, chap_backup,
       [] {
         // std::function needs a copyable closure, so the lock sits behind a shared pointer, which
         // also keeps it held after this lambda returns.
         auto lock = std::make_shared<files::Lock>(files::Lock::acquire(kChap));
         return [lock] { lock->release(); };
       }},
      {kWg1, peer_backup,
       [] {
         wireguard::wg1_local_db_lock().lock();
         return [] { wireguard::wg1_local_db_lock().unlock(); };
       }},
      {"/etc/wireguard/wg2_peers.json", peer_backup,
       [] {
         // Stores other than wg1 are locked by instance name. The backup is the one written for
         // wg1; the live path is what selects the lock.
         auto guard =
             std::make_shared<exec::KeyLocks::Guard>(wireguard::wg_instance_store_lock("wg2"));
         return [guard] { guard->unlock(); };
       }},
  };
  for (const Case& c : cases) {
    std::function<void()> release = c.hold();
    // The launch policy matters: a deferred call would report deferred, not timeout, and would
    // later run on this thread, which is the one holding the lock.
    auto merged = std::async(std::launch::async,
                             [&] { return merge_flat_credentials_file(c.live, c.backup); });
    EXPECT_EQ(merged.wait_for(300ms), std::future_status::timeout) << c.live;
    // Must come before get(), which would otherwise wait for a merge that waits for this lock.
    release();
    EXPECT_TRUE(merged.get()) << c.live;
  }
}

}  // namespace
}  // namespace flat_credentials_merge_test
}  // namespace tarvo::backup
