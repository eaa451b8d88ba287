/*
 * Puts files, links, FIFOs, devices and folders at the paths the panel keeps its own files at, and
 * checks what the readers, the saver and the folder functions make of each. Tables pair a function
 * that sets the scene with the content or refusal expected, and each case gets a new temporary
 * root. The functions under test take paths such as /root/settings.json and work below that root,
 * while the tests use root.path() to reach the same place. Calls that could block on a FIFO run in
 * a thread of their own with a 10 second wait. Many cases change owners, so they need root's
 * rights.
 */
#include "base/own_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/temp_root.hpp"

namespace tarvo::files {
namespace {

namespace fs = std::filesystem;
using testing::TempRoot;
using testing::TempRootTest;

constexpr const char* kPath = "/root/instance/state.json";
// Small enough to test both sides of the bound, 64 bytes and 65. The refusal's expected words
// below spell out the same number.
constexpr std::size_t kLimit = 64;

// What can stand at a state file's path, and what the readers make of it: its content, nothing
// (no file), or a refusal with its error code and words.
struct Standing {
  const char* name;
  std::function<bool(const TempRoot&)> put;  // false: cannot be made here
  // Empty both for a missing file and for a refusal; error tells them apart, being 0 for the
  // missing file.
  std::optional<std::string> content;
  int error = 0;
  // Part of the refusal's text. The empty default is found in any text, so cases without a refusal
  // pass that check.
  const char* says = "";
};

// Making a device node takes a privilege that even root may lack in a container, so failure is
// reported and the caller skips the case.
bool make_device(const TempRoot& root) {
  return ::mknod(root.path(kPath).c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;  // /dev/zero
}

std::vector<Standing> standings() {
  return {
      {"a good file",
       [](const TempRoot& r) {
         r.write(kPath, "[1, 2]");
         return true;
       },
       "[1, 2]"},
      {"a file of just the bound",
       [](const TempRoot& r) {
         // The bound is inclusive: exactly 64 bytes are still read, and the 65 of a later case are
         // refused.
         r.write(kPath, std::string(kLimit, 'x'));
         return true;
       },
       std::string(kLimit, 'x')},
      {"nothing", [](const TempRoot&) { return true; }, std::nullopt},
      {"a file past the bound",
       [](const TempRoot& r) {
         r.write(kPath, std::string(kLimit + 1, 'x'));
         return true;
       },
       std::nullopt, EFBIG, "is larger than the 64 bytes it may hold"},
      {"a sparse file of 4 GiB",
       [](const TempRoot& r) {
         r.write(kPath, "");
         // Stretches an empty file to 4294967296 bytes without writing data, so it costs no disk
         // space. The wide type is needed because 4 shifted by 30 does not fit a 32-bit int.
         fs::resize_file(r.path(kPath), std::uintmax_t{4} << 30);
         return true;
       },
       std::nullopt, EFBIG, "is larger than"},
      {"a FIFO", [](const TempRoot& r) { return ::mkfifo(r.path(kPath).c_str(), 0600) == 0; },
       std::nullopt, EINVAL, "is a FIFO, not a regular file"},
      {"a link to /dev/zero",
       [](const TempRoot& r) {
         // A reader that followed this link would find no end of file.
         fs::create_symlink("/dev/zero", r.path(kPath));
         return true;
       },
       std::nullopt, ELOOP, "is a symbolic link, which is not followed"},
      {"a link out",
       [](const TempRoot& r) {
         // The target is a good file with good content, so the link alone is the reason for the
         // refusal.
         r.write("/etc/elsewhere", "[]");
         fs::create_symlink(r.path("/etc/elsewhere"), r.path(kPath));
         return true;
       },
       std::nullopt, ELOOP, "is a symbolic link"},
      {"a link in",
       [](const TempRoot& r) {
         r.write("/root/instance/other.json", "[]");
         // A link that stays within its own folder is refused just like one that leads out of it.
         fs::create_symlink("other.json", r.path(kPath));
         return true;
       },
       std::nullopt, ELOOP, "is a symbolic link"},
      {"a dangling link",
       [](const TempRoot& r) {
         // This must not pass for a missing file: the link itself is found and refused, where an
         // empty path gives no content and no error.
         fs::create_symlink("gone.json", r.path(kPath));
         return true;
       },
       std::nullopt, ELOOP, "is a symbolic link"},
      {"a folder",
       [](const TempRoot& r) {
         fs::create_directories(r.path(kPath));
         return true;
       },
       std::nullopt, EISDIR, "is a folder"},
      {"a device", make_device, std::nullopt, EINVAL, "is a device, not a regular file"},
  };
}

using Reader = std::function<std::optional<std::string>(std::string_view)>;

// The reader's answer, or its refusal; a reader still waiting after 10 s is released (a writer
// opens a FIFO it waits on) and counted as a failure.
struct Answer {
  std::optional<std::string> content;
  int error = 0;
  std::string says;
  // Set when the reader had to be released, so a reader that hung is a failure even if its later
  // answer looks right.
  bool waited = false;
};

Answer ask(const TempRoot& root, const Reader& reader) {
  // The launch policy matters: a deferred call would not start until get(), and the timed wait
  // would never see it ready.
  auto answer = std::async(std::launch::async, [&] {
    Answer a;
    try {
      a.content = reader(kPath);
    } catch (const std::system_error& e) {
      a.error = e.code().value();
      a.says = e.what();
    }
    return a;
  });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A reader stuck opening the FIFO goes on once a writer opens it, and the close then gives it
    // end of file. Without this the get() below would wait for ever. O_NONBLOCK keeps this open
    // from waiting in turn when no reader is there.
    int fd = ::open(root.path(kPath).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    Answer a = answer.get();
    a.waited = true;
    return a;
  }
  return answer.get();
}

TEST(OwnFilesTest, AnythingButARegularFileWithinItsBoundIsUnreadable) {
  // Wraps both readers in one signature, so the locked one is held to the same table and the same
  // bound.
  const std::vector<std::pair<const char*, Reader>> readers = {
      {"read_own", [](std::string_view p) { return read_own(p, kLimit); }},
      {"read_own_locked",
       [](std::string_view p) { return read_own_locked(p, LockMode::shared, kLimit); }},
  };
  for (const auto& [reader_name, reader] : readers) {
    for (const Standing& standing : standings()) {
      SCOPED_TRACE(std::string(reader_name) + " of " + standing.name);
      TempRoot root;
      // The folder is there in every case, so the case named nothing lacks only the file, and the
      // links, FIFO and device have a place to be made in.
      fs::create_directories(root.path("/root/instance"));
      if (!standing.put(root)) {
        ASSERT_STREQ(standing.name, "a device") << "cannot be made";
        continue;  // no right to make device nodes here
      }
      Answer answer = ask(root, reader);
      EXPECT_FALSE(answer.waited);
      EXPECT_EQ(answer.error, standing.error) << answer.says;
      EXPECT_EQ(answer.content, standing.content);
      EXPECT_NE(answer.says.find(standing.says), std::string::npos) << answer.says;
      if (standing.error != 0) {
        // A refusal names the path as the caller gave it, not the one below the temporary root.
        EXPECT_NE(answer.says.find(kPath), std::string::npos);
      }
    }
  }
}

TEST(OwnFilesTest, TheDefaultBoundsTakeTheirFiles) {
  TempRoot root;
  // A file of exactly the marker bound is read both with that bound and with the default one. One
  // byte more is refused under the marker bound, and the checks at the end keep the three bounds
  // in rising order.
  root.write(kPath, std::string(OWN_MARKER_LIMIT, 'k'));
  EXPECT_EQ(read_own(kPath, OWN_MARKER_LIMIT)->size(), OWN_MARKER_LIMIT);
  EXPECT_EQ(read_own(kPath)->size(), OWN_MARKER_LIMIT);
  root.write(kPath, std::string(OWN_MARKER_LIMIT + 1, 'k'));
  EXPECT_THROW(read_own(kPath, OWN_MARKER_LIMIT), std::system_error);
  EXPECT_LT(OWN_MARKER_LIMIT, OWN_FILE_LIMIT);
  EXPECT_LT(OWN_FILE_LIMIT, OWN_STORE_LIMIT);
}

// A save puts a regular file in the place of whatever stands at the path, without waiting on a
// FIFO, writing through a link or taking the owner of a link's target.
class OwnFileSavesTest : public TempRootTest {};

TEST_F(OwnFileSavesTest, AReplaceTakesThePlaceOfWhatStandsAtAStatePath) {
  fs::create_directories(root_.path("/root/instance"));
  ASSERT_EQ(::mkfifo(root_.path("/root/instance/fifo.json").c_str(), 0600), 0);
  root_.write("/etc/outside", "kept", 0604);
  // An owner and mode unlike those of a new file show whether a save copies them from the link's
  // target. The file saved must belong to the running user and not to 4321.
  ASSERT_EQ(::chown(root_.path("/etc/outside").c_str(), 4321, 4321), 0);
  fs::create_symlink(root_.path("/etc/outside"), root_.path("/root/instance/out.json"));
  fs::create_symlink("/dev/zero", root_.path("/root/instance/zero.json"));
  for (const char* path :
       {"/root/instance/fifo.json", "/root/instance/out.json", "/root/instance/zero.json"}) {
    SCOPED_TRACE(path);
    auto saved = std::async(std::launch::async, [&] { replace(path, "{}"); });
    ASSERT_EQ(saved.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Throws again here whatever replace() threw in its thread.
    saved.get();
    // read_own() refuses links and FIFOs, so reading the content back also proves that a regular
    // file now stands there.
    EXPECT_EQ(read_own(path), "{}");
    struct stat st {};
    // Looks at the path itself, as stat() would report the owner of a link's target.
    ASSERT_EQ(::lstat(root_.path(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  EXPECT_EQ(root_.read("/etc/outside"), "kept");
  EXPECT_EQ(root_.mode("/etc/outside"), 0604);
}

// The settings document may stand behind a link of root's: followed only to a regular file that
// root owns and nobody else can write, in folders nobody else can write; any other link is
// refused, saying why, and a plain file reads as read_own() reads it.
TEST(OwnFilesTest, OnlyALinkToRootsOwnFileInRootsFoldersIsFollowed) {
  constexpr const char* kLinked = "/root/settings.json";
  struct Case {
    const char* name;
    std::function<void(const TempRoot&)> put;  // the link's target is /etc/tarvo/settings.json
    std::optional<std::string> content;
    const char* says = "";
  } cases[] = {
      {"root's own file", [](const TempRoot&) {}, std::string("{}")},
      {"a file others can write",
       [](const TempRoot& r) {
         // Mode 0646 gives everyone else the right to write, which is enough to refuse root's own
         // file.
         fs::permissions(r.path("/etc/tarvo/settings.json"), fs::perms(0646));
       },
       std::nullopt, "links to "},
      {"a file of another user",
       [](const TempRoot& r) {
         ASSERT_EQ(::chown(r.path("/etc/tarvo/settings.json").c_str(), 65534, 0), 0);
       },
       std::nullopt, "which root does not own"},
      {"a folder others can write",
       [](const TempRoot& r) { fs::permissions(r.path("/etc/tarvo"), fs::perms(0777)); },
       std::nullopt, "a folder others than root can write"},
      {"a sticky folder",
       [](const TempRoot& r) { fs::permissions(r.path("/etc/tarvo"), fs::perms(01777)); },
       std::string("{}")},
      {"a FIFO",
       [](const TempRoot& r) {
         fs::remove(r.path("/etc/tarvo/settings.json"));
         ASSERT_EQ(::mkfifo(r.path("/etc/tarvo/settings.json").c_str(), 0600), 0);
       },
       std::nullopt, "is a FIFO, not a regular file"},
      {"nothing", [](const TempRoot& r) { fs::remove(r.path("/etc/tarvo/settings.json")); },
       std::nullopt, "is a symbolic link to nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.write("/etc/tarvo/settings.json", "{}", 0600);
    // Set outright, so the starting mode does not depend on the umask and only the case's own
    // change can cause a refusal.
    fs::permissions(root.path("/etc/tarvo"), fs::perms(0700));
    fs::create_symlink(root.path("/etc/tarvo/settings.json"), root.path(kLinked));
    // Runs after the link is made, so each case changes the target or its folder and leaves the
    // link alone.
    c.put(root);
    auto read = std::async(std::launch::async, [&] { return read_own_or_root_link(kLinked); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    if (c.content) {
      EXPECT_EQ(read.get(), c.content);
      // The chain function applies the same checks without handing back content, and gives the
      // real place of the file below the temporary root.
      EXPECT_EQ(own_or_root_link_chain(kLinked).file, root.path("/etc/tarvo/settings.json"));
      continue;
    }
    try {
      read.get();
      ADD_FAILURE() << "read";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(kLinked), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_THROW(own_or_root_link_chain(kLinked), std::system_error);
  }
  // No link: read_own() itself, which also bounds the size.
  TempRoot root;
  root.write(kLinked, "{}");
  EXPECT_EQ(read_own_or_root_link(kLinked), std::string("{}"));
  LinkChain plain = own_or_root_link_chain(kLinked);
  EXPECT_TRUE(plain.hops.empty());
  EXPECT_EQ(plain.file, root.path(kLinked));
  // The two bytes of {} are over a bound of 1.
  EXPECT_THROW(read_own_or_root_link(kLinked, 1), std::system_error);
  fs::remove(root.path(kLinked));
  // A plain path with no file gives no content, whereas a link to nothing, above, is an error.
  EXPECT_EQ(read_own_or_root_link(kLinked), std::nullopt);
}

// A chain of links: every hop is checked as the last one is (the link root's, every folder on the
// way to it root's and writable by nobody else, or sticky), relative targets go from their link's
// folder, and a refusal names the hop. The way taken is told, and a change of it names the hop.
TEST(OwnFilesTest, EveryHopOfAChainOfLinksIsCheckedAsTheLastOne) {
  constexpr const char* kLinked = "/root/settings.json";
  constexpr const char* kHop = "/etc/open/hop.json";
  constexpr const char* kFile = "/etc/safe/s.json";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    std::function<void(const TempRoot&)> put;  // over settings.json -> open/hop.json -> safe/s.json
    // Also chooses the branch in the loop below: 0 means the chain must be refused with the words
    // in says.
    std::size_t hops = 0;                      // when followed
    const char* says = "";                     // else
  } cases[] = {
      {"root's links in root's folders", [](const TempRoot&) {}, 2},
      {"a hop in a folder others can write",
       [](const TempRoot& r) { fs::permissions(r.path("/etc/open"), fs::perms(0777)); }, 0,
       "leads to <root>/etc/open/hop.json through <root>/etc/open, a folder others than root "
       "can write"},
      {"a hop in a folder its group can write",
       [](const TempRoot& r) { fs::permissions(r.path("/etc/open"), fs::perms(0775)); }, 0,
       "a folder others than root can write"},
      {"a hop in a sticky folder",
       [](const TempRoot& r) { fs::permissions(r.path("/etc/open"), fs::perms(01777)); }, 2},
      {"a hop of another user",
       [](const TempRoot& r) { ASSERT_EQ(::lchown(r.path(kHop).c_str(), kNobody, 0), 0); }, 0,
       "leads through the link <root>/etc/open/hop.json, which root does not own"},
      {"a hop of another user in a folder others can write, as it was found",
       [](const TempRoot& r) {
         // Both the folder and the link are wrong here. The expected words name the folder, so it
         // is checked before the owner of the link inside it.
         fs::permissions(r.path("/etc/open"), fs::perms(0777));
         ASSERT_EQ(::lchown(r.path(kHop).c_str(), kNobody, 0), 0);
       },
       0, "leads to <root>/etc/open/hop.json through <root>/etc/open"},
      {"a relative hop",
       [](const TempRoot& r) {
         fs::remove(r.path(kHop));
         // Taken from the link's folder /etc/open, the dot stays there and the two dots lead up to
         // /etc, so the way ends at the same file as before.
         fs::create_symlink("./../safe/s.json", r.path(kHop));
       },
       2},
      {"a folder on the way that is a link of another user",
       [](const TempRoot& r) {
         // The hop now passes through a folder name that is itself a link, so links in the middle
         // of a path need the same owner check as the last part.
         fs::create_symlink(r.path("/etc/safe"), r.path("/etc/open/way"));
         ASSERT_EQ(::lchown(r.path("/etc/open/way").c_str(), kNobody, 0), 0);
         fs::remove(r.path(kHop));
         fs::create_symlink("way/s.json", r.path(kHop));
       },
       0, "leads through the link <root>/etc/open/way, which root does not own"},
      {"a folder on the way that is root's link",
       [](const TempRoot& r) {
         // The same way with root's own link is followed and counted: settings.json, hop.json and
         // way make 3 hops.
         fs::create_symlink(r.path("/etc/safe"), r.path("/etc/open/way"));
         fs::remove(r.path(kHop));
         fs::create_symlink("way/s.json", r.path(kHop));
       },
       3},
      {"a file past a folder others can write",
       [](const TempRoot& r) { fs::permissions(r.path("/etc/safe"), fs::perms(0757)); }, 0,
       "leads to <root>/etc/safe/s.json through <root>/etc/safe"},
      {"a loop",
       [](const TempRoot& r) {
         fs::remove(r.path(kHop));
         // The link names itself, so no file is ever reached and only the bound on the number of
         // links ends the walk.
         fs::create_symlink("hop.json", r.path(kHop));
       },
       0, "leads through more than 40 symbolic links"},
      {"a hop to nothing",
       [](const TempRoot& r) {
         fs::remove(r.path(kHop));
         fs::create_symlink("../safe/none.json", r.path(kHop));
       },
       0, "is a symbolic link to nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.write(kFile, "{}", 0600);
    fs::create_directories(root.path("/etc/open"));
    fs::create_symlink(root.path(kFile), root.path(kHop));
    fs::create_symlink(root.path(kHop), root.path(kLinked));
    // Changes the finished chain of two links, both absolute, before anything reads it.
    c.put(root);
    LinkChain chain;
    if (c.hops) {
      EXPECT_EQ(read_own_or_root_link(kLinked, kLimit, &chain), std::string("{}"));
      EXPECT_EQ(chain.hops.size(), c.hops);
      EXPECT_EQ(chain.hops.front().at, root.path(kLinked));
      EXPECT_EQ(chain.file, root.path(kFile));
      struct stat st {};
      ASSERT_EQ(::stat(root.path(kFile).c_str(), &st), 0);
      // The device and inode numbers identify the file itself, whatever name leads to it. The
      // replaced file at the end of this test is noticed by them.
      EXPECT_EQ(chain.identity, std::make_pair(static_cast<unsigned long long>(st.st_dev),
                                               static_cast<unsigned long long>(st.st_ino)));
      EXPECT_EQ(link_chain_change(chain, own_or_root_link_chain(kLinked)), std::nullopt);
      continue;
    }
    std::string says = c.says;
    // The temporary folder's name is known only at run time, so the table writes <root> for it.
    // The loop fills in each one, as some texts hold two, and 6 is the length of that mark.
    for (std::size_t at; (at = says.find("<root>")) != std::string::npos;)
      says.replace(at, 6, root.dir());
    // Reading and only walking the chain must refuse with the same words, so both go through one
    // check.
    for (const std::function<void()>& look :
         {std::function<void()>([&] { read_own_or_root_link(kLinked, kLimit, &chain); }),
          std::function<void()>([&] { own_or_root_link_chain(kLinked); })}) {
      try {
        look();
        ADD_FAILURE() << "followed";
      } catch (const std::system_error& e) {
        // The sentence opens with the path that was asked for, even when the trouble lies at a
        // later hop.
        EXPECT_THAT(e.what(), ::testing::StartsWith(std::string(kLinked) + " ")) << e.what();
        EXPECT_THAT(e.what(), ::testing::HasSubstr(says));
      }
    }
  }
  // The hop swapped for a link to another file of root's: the change names that hop.
  TempRoot root;
  root.write(kFile, "{}", 0600);
  root.write("/etc/safe/other.json", "[]", 0600);
  fs::create_directories(root.path("/etc/open"));
  fs::create_symlink(root.path(kFile), root.path(kHop));
  fs::create_symlink(root.path(kHop), root.path(kLinked));
  LinkChain was;
  ASSERT_EQ(read_own_or_root_link(kLinked, kLimit, &was), std::string("{}"));
  fs::remove(root.path(kHop));
  fs::create_symlink(root.path("/etc/safe/other.json"), root.path(kHop));
  // Both chains pass every check on their own; only comparing them shows that the hop leads
  // elsewhere. The sentence gives the new target first and then the old one.
  EXPECT_EQ(link_chain_change(was, own_or_root_link_chain(kLinked)),
            "the link " + root.path(kHop) + " now leads to " + root.path("/etc/safe/other.json") +
                ", not " + root.path(kFile));
  // The same way to a file put in its place is another file.
  fs::remove(root.path(kHop));
  fs::create_symlink(root.path(kFile), root.path(kHop));
  // The new file is written while the old one still exists, so the two cannot share an inode
  // number. Content and links are the same as at the first read, which leaves the identity as the
  // only difference.
  root.write("/etc/safe/next.json", "{}", 0600);
  fs::rename(root.path("/etc/safe/next.json"), root.path(kFile));
  EXPECT_EQ(link_chain_change(was, own_or_root_link_chain(kLinked)),
            root.path(kFile) + " is another file than the one read");
}

// The folders the panel moves or writes its own files into: made with their mode when missing,
// parents too; anything but the panel's own real folder is refused, naming it, and not followed.
TEST(OwnFilesTest, AnOwnFolderIsRootsRealFolderOrRefused) {
  constexpr const char* kDir = "/var/lib/tarvo/session-ends-refused";
  struct Case {
    const char* name;
    std::function<void(const TempRoot&)> put;
    // The whole text after the path and a space, since the refusal is compared in full below.
    const char* says;  // "" when taken
  } cases[] = {
      {"nothing", [](const TempRoot&) {}, ""},
      {"root's folder", [](const TempRoot& r) { fs::create_directories(r.path(kDir)); }, ""},
      {"a link to a folder",
       [](const TempRoot& r) {
         fs::create_directories(r.path("/srv/elsewhere"));
         fs::create_directories(r.path("/var/lib/tarvo"));
         fs::create_symlink(r.path("/srv/elsewhere"), r.path(kDir));
       },
       "is a symbolic link, which is not followed"},
      {"a folder others can write",
       [](const TempRoot& r) {
         fs::create_directories(r.path(kDir));
         // The sticky bit does not help here, unlike for the folders on the way of a link: a
         // folder of the panel's own must not be writable by others at all.
         fs::permissions(r.path(kDir), fs::perms(01777));
       },
       "is a folder that others than root can write"},
      {"a folder of another user",
       [](const TempRoot& r) {
         fs::create_directories(r.path(kDir));
         ASSERT_EQ(::chown(r.path(kDir).c_str(), 65534, 0), 0);
       },
       "is a folder that root does not own"},
      {"a file", [](const TempRoot& r) { r.write(kDir, "x"); }, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    c.put(root);
    if (!*c.says) {
      // The returned Fd holds the open folder and closes it at the end of the block.
      Fd dir = open_own_dir(kDir, 0700);
      EXPECT_GE(dir.get(), 0);
      // The mode asked for goes only to a folder made by the call. One that was there keeps its
      // own, the 0755 that create_directories() leaves under a umask of 022.
      EXPECT_EQ(root.mode(kDir), c.name == std::string("nothing") ? 0700 : 0755);
      if (c.name == std::string("nothing")) {
        // Missing parents get the same narrow mode as the folder itself.
        EXPECT_EQ(root.mode("/var/lib"), 0700);
      }
      continue;
    }
    try {
      ensure_own_dir(kDir, 0700);
      ADD_FAILURE() << "taken";
    } catch (const std::system_error& e) {
      // Compared as a whole, so not even the error code's own text may follow the sentence.
      EXPECT_EQ(e.what(), std::string(kDir) + " " + c.says);
    }
  }
}

}  // namespace
}  // namespace tarvo::files
