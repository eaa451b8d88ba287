/*
 * Packs small folders with the system's tar, hands the archives to the extraction code and checks
 * either the tree that appears or the text of the exception. archive_of rebuilds the source folder
 * and the archive at the same two paths, so a later call replaces the earlier archive. refusal
 * turns an exception into a string, which lets one comparison cover both outcomes. Loops over
 * several cases clear the target between runs, since files left by one run would count for the
 * next.
 */
#include "backup/restore/extract.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/restore/ustar_header.hpp"
#include "base/proc.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;

using tarvo::testing::ustar_header;

class RestoreExtract : public tarvo::testing::TempRootTest {
 protected:
  std::string out() const { return root_.path("/tmp/restore/extracted"); }
  // An archive made by tar from a source folder the script fills (run in that folder).
  std::string archive_of(const std::string& script, const std::vector<std::string>& tar_args) {
    const std::string src = root_.path("/src");
    // Without this a second call would pack the first call's files too: the archive meant to hold
    // etc/out would still hold etc/shadow, and the refusal could name the wrong link.
    fs::remove_all(src);
    fs::create_directories(src);
    // The folder goes in as $1 and not as script text, so its path needs no escaping, and a failed
    // cd keeps the script's commands from running elsewhere.
    EXPECT_TRUE(proc::run_script("cd \"$1\" && " + script, {}, {src}).ok());
    std::vector<std::string> argv = {"tar", "-czf", root_.path("/upload.tar.gz"), "-C", src};
    // These arguments follow -C, so the member names among them are looked up in the source
    // folder.
    argv.insert(argv.end(), tar_args.begin(), tar_args.end());
    proc::Result made = proc::run(argv);
    EXPECT_TRUE(made.ok()) << made.err;
    return root_.path("/upload.tar.gz");
  }
  // An empty result means the archive was extracted; otherwise it is the exception's text.
  std::string refusal(const std::string& archive, const ExtractLimits& limits = {}) {
    try {
      extract_backup_archive(archive, out(), limits);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(RestoreExtract, KeepsModesLinksInsideAndDropsSetIdBits) {
  std::string archive = archive_of(
      "mkdir -p root/instance etc/wireguard && echo s > root/settings.json && chmod 600 "
      "root/settings.json && echo x > root/run.sh && chmod 4755 root/run.sh && "
      "ln -s ../root/settings.json etc/wireguard/link",
      {"root", "etc"});
  EXPECT_EQ(refusal(archive), "");
  const std::string out = root_.path("/tmp/restore/extracted");
  struct stat st {};
  ASSERT_EQ(::stat((out + "/root/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((out + "/root/run.sh").c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so a kept set-user-ID bit would read 04755 here.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The target resolves to etc/root/settings.json, inside the folder but absent from the archive,
  // so the link itself is examined and not what it points to.
  EXPECT_TRUE(fs::is_symlink(out + "/etc/wireguard/link"));
}

TEST_F(RestoreExtract, RefusesMembersThatLeaveTheFolder) {
  // In the last case etc/q points to its own folder, so q/q/q is still etc on disk. Read as text,
  // q/q/q/../../../outside gives etc/outside; followed on disk, the three steps up start at etc
  // and end two levels above the extraction folder.
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {"a ../ name",
       "mkdir -p a && echo x > evil",
       {"--transform=s,^evil,../../evil,", "evil"},
       "unsafe member name: "},
      {"an absolute name",
       "echo x > evil",
       {"-P", "--transform=s,^evil,/tmp/evil-of-a-restore-test,", "evil"},
       "unsafe member name: "},
      {"a symlink to /etc/shadow",
       "mkdir -p etc && ln -s /etc/shadow etc/shadow",
       {"etc"},
       "symbolic link leaves the extraction folder: "},
      {"a symlink climbing out",
       "mkdir -p etc && ln -s ../../../outside etc/out",
       {"etc"},
       "symbolic link leaves the extraction folder: "},
      {"a chain through a linked folder, inside by its text",
       "mkdir -p etc && ln -s . etc/q && ln -s q/q/q/../../../outside etc/p",
       {"etc"},
       "symbolic link leaves the extraction folder: etc/p -> "},
  };
  for (const Case& c : cases) {
    std::string archive = archive_of(c.script, c.args);
    std::string error = refusal(archive);
    // rfind at position 0 tests only the beginning, so whatever follows the reason is left open.
    EXPECT_EQ(error.rfind(std::string("Tar Extraction Failed: ") + c.reason, 0), 0u)
        << c.what << ": " << error;
    fs::remove_all(root_.path("/tmp/restore"));
  }
  EXPECT_FALSE(fs::exists(root_.path("/evil")));
}

TEST_F(RestoreExtract, RefusesHardLinkedMembersOutsideAndABrokenArchive) {
  // A member g that is a hard link to a file outside, written by hand: tar itself strips such
  // targets when it writes an archive.
  std::string raw = ustar_header("g", '1', "../../etc/shadow", 0) + std::string(1024, '\0');
  // The header gives a size of 0, so no content follows it; the 1024 zero bytes are the two empty
  // blocks that end a tar archive.
  root_.write("/hardlink.tar", raw);
  // gzip replaces hardlink.tar with hardlink.tar.gz, the name extracted below.
  ASSERT_TRUE(proc::run({"gzip", "-f", root_.path("/hardlink.tar")}).ok());
  EXPECT_EQ(refusal(root_.path("/hardlink.tar.gz")),
            "Tar Extraction Failed: hard link leaves the extraction folder: ../../etc/shadow");
  root_.write("/broken.tar.gz", "not an archive");
  EXPECT_EQ(refusal(root_.path("/broken.tar.gz")).rfind("Tar Extraction Failed: ", 0), 0u);
}

// The text as a regular expression, "*" standing for a number.
std::string regex_of(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*') {
      out += "[0-9.]+";
    } else {
      // The star is handled before this, so it is not in the list. "4.0 MB from * KB" becomes
      // "4\.0 MB from [0-9.]+ KB".
      if (std::strchr("().[]+?^$\\|{}", c)) out += '\\';
      out += c;
    }
  }
  return out;
}

// A bomb kept small: a few MiB of zeros that gzip folds into a few KiB.
TEST_F(RestoreExtract, ContentPastTheFreeSpaceOrAnyBackupsRatioIsRefusedUnwritten) {
  const std::string archive = archive_of(
      "mkdir root && head -c 4194304 /dev/zero > root/big "
      "&& echo s > root/settings.json",
      {"root"});
  std::vector<std::string> asked;
  auto free_of = [&asked](std::uint64_t bytes) {
    return [&asked, bytes](const std::string& folder) {
      asked.push_back(folder);
      return bytes;
    };
  };
  // The content is 4 MiB plus the 2 bytes of settings.json. At a ratio of 200 it would need an
  // archive of about 21 KB, far more than zeros compress to. With 104 MiB free and 100 MiB kept
  // back, exactly 4 MiB remain, 2 bytes too few. The last case leaves 5 MiB of room and puts the
  // ratio's floor above the content.
  struct Case {
    const char* what;
    ExtractLimits limits;
    const char* refusal;  // "" = extracted
  } cases[] = {
      {"past the ratio of any backup",
       {.free_bytes = free_of(1 << 30), .max_ratio = 200, .ratio_floor = MIB},
       "Tar Extraction Failed: the archive unpacks to at least 4.0 MB from * KB, more than a "
       "backup holds"},
      {"not leaving the margin free",
       {.free_bytes = free_of(100 * MIB + 4 * MIB)},
       "Tar Extraction Failed: the archive unpacks to at least 4.0 MB, but only 104.0 MB are free "
       "for it (100.0 MB must stay free)"},
      {"within both", {.free_bytes = free_of(105 * MIB), .ratio_floor = 5 * MIB}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(refusal(archive, c.limits), ::testing::MatchesRegex(regex_of(c.refusal))) << c.what;
    EXPECT_EQ(fs::exists(out() + "/root/big"), *c.refusal == '\0') << c.what;
    fs::remove_all(out());
  }
  // One question per case, about the target folder itself. This has to come before the next
  // extraction, which adds a fourth entry.
  EXPECT_EQ(asked, (std::vector<std::string>(3, out())));
  // A disk without room is told apart from a damaged archive, with the room the content takes.
  try {
    extract_backup_archive(archive, out(), {.free_bytes = free_of(100 * MIB + 4 * MIB)});
    ADD_FAILURE() << "extracted";
  } catch (const ArchiveNoRoom& e) {
    // The needed room includes the margin: 100 MiB plus 4 MiB plus the small settings file, hence
    // strictly more than 104 MiB.
    EXPECT_GT(e.needed(), 104 * MIB);
  }
}

// A reading stops once what is listed passes the bound, and says it was cut short.
TEST_F(RestoreExtract, TheReadingStopsAtItsBound) {
  const std::string archive = archive_of(
      "mkdir root && for i in 1 2 3 4 5 6 7 8; do head -c 1048576 /dev/zero > root/f$i; done",
      {"root"});
  const ArchiveReading whole = read_backup_archive(archive);
  EXPECT_FALSE(whole.listing.cut_short);
  EXPECT_EQ(whole.listing.total_bytes, 8 * MIB);
  // Two files make 2 MiB and still fit; the third brings the sum to 3 MiB and passes the bound.
  const ArchiveReading cut = read_backup_archive(archive, 2 * MIB + 1);
  EXPECT_TRUE(cut.listing.cut_short);
  EXPECT_GT(cut.listing.total_bytes, 2 * MIB);
  // A reading cut short gives no names at all, so a partial list cannot pass for a whole one.
  EXPECT_EQ(cut.names, "");
  // Within its bound an archive is read whole.
  EXPECT_FALSE(read_backup_archive(archive, 8 * MIB).listing.cut_short);
}

TEST_F(RestoreExtract, AnExtractionPastItsListingIsStopped) {
  const std::string archive = archive_of(
      "mkdir root && head -c 4194304 /dev/zero > root/big && head -c 1000 /dev/zero > root/a && "
      "head -c 1000 /dev/zero > root/b && ln root/a root/c",
      {"root"});
  const std::string reason =
      "Tar Extraction Failed: the archive writes more than its listing holds";
  // Takes a listing made up by the test, which can therefore claim less than the archive really
  // holds.
  auto error_within = [&](ArchiveListing listed) {
    fs::remove_all(out());
    try {
      extract_within_listing(archive, out(), listed);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // One file past the largest listed size: tar stops at it.
  EXPECT_EQ(error_within({.total_bytes = 8 * MIB, .largest_bytes = MIB}), reason);
  std::error_code ec;
  // If the file were missing, file_size would return the largest possible value and this would
  // fail, so it also shows that a partial file was left behind.
  EXPECT_LE(fs::file_size(out() + "/root/big", ec), MIB);
  // Every file within it but the tree past the total (the hard link counts once).
  EXPECT_EQ(error_within({.total_bytes = 4 * MIB + 1999, .largest_bytes = 4 * MIB}), reason);
  // 4 MiB for big and 1000 bytes each for a and b meet the total exactly, and big meets the
  // largest size exactly: both bounds are inclusive. Counting c as well would give 3000 and a
  // refusal.
  EXPECT_EQ(error_within({.total_bytes = 4 * MIB + 2000, .largest_bytes = 4 * MIB}), "");
}

}  // namespace
}  // namespace tarvo::backup
