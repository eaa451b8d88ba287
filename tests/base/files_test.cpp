#include "base/files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "support/temp_root.hpp"

namespace tarvo::files {
namespace {

namespace fs = std::filesystem;
using testing::TempRootTest;

// The exit status of a forked child that runs `write` under an 8 KiB file-size limit: 3 when
// the write threw as it should, 0 when it did not.
int status_of_a_write_beyond_8k(const std::function<void()>& write) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      8192, 8192
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      write();
    } catch (const std::system_error&) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class FilesTest : public TempRootTest {
 protected:
  ino_t inode(std::string_view system_path) const {
    struct stat st {};
    EXPECT_EQ(::stat(root_.path(system_path).c_str(), &st), 0);
    return st.st_ino;
  }
};

TEST_F(FilesTest, ReadWholeFile) {
  std::string bytes("a\0b\xff\n", 5);
  root_.write("/etc/data", bytes);
  EXPECT_EQ(read("/etc/data"), bytes);
  root_.write("/etc/empty", "");
  EXPECT_EQ(read("/etc/empty"), "");
  EXPECT_EQ(read("/etc/missing"), std::nullopt);
  EXPECT_THROW(read("/etc"), std::system_error);              // a folder
  EXPECT_THROW(read("/etc/data/inside"), std::system_error);  // a file as folder
}

TEST_F(FilesTest, ReplaceSetsTheModeAndLeavesNoTemporaryFile) {
  EXPECT_THROW(replace("/srv/new", "one"), std::system_error);  // no folder
  EXPECT_FALSE(root_.exists("/srv"));

  replace("/etc/new", "one");  // a new file: 0666 less the umask
  EXPECT_EQ(root_.read("/etc/new"), "one");
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(root_.mode("/etc/new"), static_cast<int>(0666 & ~mask));

  replace("/etc/new", "two", 0600);  // given
  EXPECT_EQ(root_.mode("/etc/new"), 0600);
  ::chmod(root_.path("/etc/new").c_str(), 0640);
  replace("/etc/new", "three");  // kept
  EXPECT_EQ(root_.read("/etc/new"), "three");
  EXPECT_EQ(root_.mode("/etc/new"), 0640);
  if (::geteuid() == 0) {  // the owner is kept where the process may set it
    ASSERT_EQ(::chown(root_.path("/etc/new").c_str(), 1234, 4321), 0);
    replace("/etc/new", "four");
    struct stat st {};
    ::stat(root_.path("/etc/new").c_str(), &st);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(root_.mode("/etc/new"), 0640);
  }

  // A folder in the way makes the rename fail; the temporary file goes again.
  ensure_dir("/etc/blocked");
  root_.write("/etc/blocked/x", "");
  EXPECT_THROW(replace("/etc/blocked", "x"), std::system_error);
  EXPECT_EQ(list_dir("/etc"), (std::vector<std::string>{"blocked", "new"}));
}

// Two files as one change: nothing moves until both are written; links are replaced, never
// written through; a folder at the second path stops both.
TEST_F(FilesTest, ReplaceTogetherRenamesOnlyCompleteFiles) {
  root_.write("/etc/pair/old_cert", "old cert", 0644);
  fs::create_symlink("old_cert", root_.path("/etc/pair/cert"));
  fs::create_symlink("gone", root_.path("/etc/pair/key"));  // dangling
  replace_together({{"/etc/pair/cert", "new cert", 0644}, {"/etc/pair/key", "new key", 0600}});
  for (const char* name : {"/etc/pair/cert", "/etc/pair/key"}) {
    EXPECT_FALSE(fs::is_symlink(root_.path(name))) << name;
  }
  EXPECT_EQ(root_.read("/etc/pair/cert"), "new cert");
  EXPECT_EQ(root_.read("/etc/pair/key"), "new key");
  EXPECT_EQ(root_.mode("/etc/pair/cert"), 0644);
  EXPECT_EQ(root_.mode("/etc/pair/key"), 0600);
  EXPECT_EQ(root_.read("/etc/pair/old_cert"), "old cert");
  EXPECT_FALSE(root_.exists("/etc/pair/gone"));

  fs::remove(root_.path("/etc/pair/key"));
  ensure_dir("/etc/pair/key");
  try {
    replace_together({{"/etc/pair/cert", "third", 0644}, {"/etc/pair/key", "third", 0600}});
    ADD_FAILURE() << "a folder at the key went unnoticed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EISDIR);
    EXPECT_NE(std::string(error.what()).find("/etc/pair/key"), std::string::npos);
  }
  EXPECT_EQ(root_.read("/etc/pair/cert"), "new cert");
  EXPECT_EQ(list_dir("/etc/pair"), (std::vector<std::string>{"cert", "key", "old_cert"}));
  // A folder that is missing fails before anything is written.
  EXPECT_THROW(replace_together({{"/etc/pair/a", "a"}, {"/srv/b", "b"}}), std::system_error);
  EXPECT_EQ(list_dir("/etc/pair"), (std::vector<std::string>{"cert", "key", "old_cert"}));
}

// A file written in pieces is the file replace() writes of their whole; a write that fails half
// way, or a writer given up before its commit, leaves the old file whole and no temporary file.
TEST_F(FilesTest, AFileReplacedInPiecesIsWholeOrNotThere) {
  root_.write("/etc/big", "old", 0640);
  std::string whole;
  {
    ReplaceWriter file("/etc/big");
    for (int i = 0; i < 300; ++i) {
      const std::string piece(100 + i, static_cast<char>('a' + i % 26));
      file.write(piece);
      whole += piece;
      if (i == 0) {
        EXPECT_EQ(root_.read("/etc/big"), "old");
      }
    }
    file.commit();
    EXPECT_THROW(file.write("late"), std::logic_error);
  }
  EXPECT_EQ(root_.read("/etc/big"), whole);
  EXPECT_EQ(root_.mode("/etc/big"), 0640);
  EXPECT_EQ(list_dir("/etc"), (std::vector<std::string>{"big"}));

  {
    ReplaceWriter file("/etc/big", 0600);
    file.write("given up");
  }
  EXPECT_EQ(root_.read("/etc/big"), whole);
  EXPECT_EQ(list_dir("/etc"), (std::vector<std::string>{"big"}));

  EXPECT_EQ(status_of_a_write_beyond_8k([] {
              ReplaceWriter file("/etc/big");
              for (int i = 0; i < 10; ++i) file.write(std::string(4000, 'n'));
              file.commit();
            }),
            3);
  EXPECT_EQ(root_.read("/etc/big"), whole);
  EXPECT_EQ(list_dir("/etc"), (std::vector<std::string>{"big"}));
}

TEST_F(FilesTest, ReplaceUnderAConcurrentReader) {
  auto version = [](int i) { return std::string(4096 + i * 37, static_cast<char>('a' + i % 26)); };
  replace("/root/settings.json", version(0));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      auto text = read("/root/settings.json");
      ++reads;
      if (!text || text->empty() || text->find_first_not_of(text->front()) != std::string::npos ||
          *text != version((static_cast<int>(text->size()) - 4096) / 37))
        ++bad;
    }
  });
  for (int i = 1; i <= 300; ++i) replace("/root/settings.json", version(i));
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(read("/root/settings.json"), version(300));
}

TEST_F(FilesTest, LockContention) {
  ensure_dir("/run/locks");
  const char* path = "/run/locks/users.lock";
  {
    Lock held = Lock::acquire(path);
    EXPECT_TRUE(root_.exists(path));
    EXPECT_FALSE(Lock::try_acquire(path).has_value());
    EXPECT_FALSE(Lock::try_acquire(path, LockMode::shared).has_value());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Lock::acquire_for(path, 0.1).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // Another process sees it too.
    EXPECT_EQ(proc::run({"flock", "-n", root_.path(path), "true"}).exit_code, 1);

    std::atomic<bool> got{false};
    std::thread waiter([&] {
      Lock second = Lock::acquire(path);
      got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    held.release();
    waiter.join();
    EXPECT_TRUE(got.load());
  }
  {
    Lock a = Lock::acquire(path, LockMode::shared);
    auto b = Lock::try_acquire(path, LockMode::shared);
    EXPECT_TRUE(b.has_value() && b->held());
    EXPECT_FALSE(Lock::try_acquire(path).has_value());
  }
  EXPECT_TRUE(Lock::try_acquire(path).has_value());

  // A lock held by another process, through the flock tool.
  auto holder =
      proc::start_detached({"flock", root_.path(path), "sleep", "0.5"}, {}, "/run/locks/log");
  ASSERT_GT(holder.pid, 0) << holder.error;
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !Lock::try_acquire(path).has_value();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(Lock::acquire_for(path, 5).has_value());

  EXPECT_THROW(Lock::acquire("/no/folder/x.lock"), std::system_error);
}

TEST_F(FilesTest, PrivateLockFollowsNoLinkAndKeepsContent) {
  ensure_dir("/tmp");
  const char* path = "/tmp/tick.lock";
  {
    auto held = Lock::try_acquire_private(path);
    ASSERT_TRUE(held.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(root_.path(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(Lock::try_acquire_private(path).has_value());  // a second opening in-process
    EXPECT_EQ(proc::run({"flock", "-n", root_.path(path), "true"}).exit_code, 1);
  }
  EXPECT_TRUE(Lock::try_acquire_private(path).has_value());

  // An existing lock file is not emptied.
  fs::remove(root_.path(path));
  root_.write(path, "x");
  EXPECT_TRUE(Lock::try_acquire_private(path).has_value());
  EXPECT_EQ(read(path), "x");
}

// A FIFO or a device put at a lock file's path is refused at once, never waited on; a test
// whose open waits is released by opening the FIFO's other end, and fails.
TEST_F(FilesTest, ALockFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  const char* path = "/tmp/held.lock";
  ASSERT_EQ(::mkfifo(root_.path(path).c_str(), 0600), 0);
  fs::create_symlink("/dev/null", root_.path("/tmp/device.lock"));
  const std::vector<std::pair<const char*, std::function<void()>>> takers = {
      {"acquire", [&] { Lock::acquire(path); }},
      {"acquire_for", [&] { Lock::acquire_for(path, 1); }},
      {"acquire of a device", [&] { Lock::acquire("/tmp/device.lock"); }},
  };
  for (const auto& [name, take] : takers) {
    SCOPED_TRACE(name);
    auto taken = std::async(std::launch::async, [&] {
      try {
        take();
      } catch (const std::system_error&) {
        return true;
      }
      return false;
    });
    if (taken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "waited on the FIFO";
      for (int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
        int fd = ::open(root_.path(path).c_str(), flags);
        if (fd >= 0) ::close(fd);
      }
    }
    EXPECT_TRUE(taken.get()) << "taken as a lock";
  }
}

// Whatever someone else put at a shared lock file's path before the panel made it is replaced by
// a lock file of root's, with one warning naming it; nothing it points to is touched, and nothing
// is waited on.
TEST_F(FilesTest, APrivateLockTakesThePlaceOfWhatOthersPutThere) {
  const char* path = "/tmp/tick.lock";
  const std::string real = root_.path(path);
  root_.write("/etc/victim", "keep", 0600);
  struct Case {
    const char* name;
    std::function<void()> put;
    const char* told;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(real.c_str(), 0666), 0); }, "a FIFO"},
      {"an empty folder", [&] { fs::create_directory(real); }, "a folder"},
      {"a folder with a file",
       [&] {
         fs::create_directory(real);
         root_.write(std::string(path) + "/x", "x");
       },
       "a folder"},
      {"a link to a file of root's", [&] { fs::create_symlink(root_.path("/etc/victim"), real); },
       "a symbolic link"},
      {"a dangling link", [&] { fs::create_symlink("/nowhere", real); }, "a symbolic link"},
      {"a file of another user",
       [&] {
         root_.write(path, "", 0644);
         ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
       },
       "a file of user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(real);
    log::reset_for_tests();
    fs::remove(root_.path("/panel.log"));
    log::setup_panel_log(root_.path("/panel.log"));
    c.put();
    auto taken = std::async(std::launch::async, [&] { return Lock::try_acquire_private(path); });
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::optional<Lock> lock = taken.get();
    EXPECT_TRUE(lock.has_value());
    struct stat st {};
    ASSERT_EQ(::lstat(real.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(proc::run({"flock", "-n", real, "true"}).exit_code, 1) << "held";
    const std::string logged = root_.read("/panel.log");
    const std::string line =
        std::string("The lock file /tmp/tick.lock was ") + c.told + "; a lock file of root's";
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    // The next taker finds root's file and says nothing more.
    lock.reset();
    EXPECT_TRUE(Lock::try_acquire_private(path).has_value());
    EXPECT_EQ(root_.read("/panel.log"), logged);
  }
  EXPECT_EQ(read("/etc/victim"), "keep");
  log::reset_for_tests();
}

TEST_F(FilesTest, RewriteInPlaceKeepsInodeAndMode) {
  root_.write("/etc/ppp/chap-secrets", "alice * pw1 *\nbob * pw2 *\n", 0640);
  ino_t before = inode("/etc/ppp/chap-secrets");
  bool changed = rewrite("/etc/ppp/chap-secrets", [](std::string_view old) {
    EXPECT_EQ(old, "alice * pw1 *\nbob * pw2 *\n");
    return std::string("bob * pw2 *\n");
  });
  EXPECT_TRUE(changed);
  EXPECT_EQ(root_.read("/etc/ppp/chap-secrets"), "bob * pw2 *\n");
  EXPECT_EQ(inode("/etc/ppp/chap-secrets"), before);
  EXPECT_EQ(root_.mode("/etc/ppp/chap-secrets"), 0640);

  bool called = false;
  EXPECT_FALSE(rewrite("/etc/ppp/missing", [&](std::string_view) {
    called = true;
    return std::string();
  }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(root_.exists("/etc/ppp/missing"));
}

TEST_F(FilesTest, RewriteWaitsForALockOnTheFile) {
  root_.write("/etc/ocserv/ocpasswd", "a\n");
  auto held = std::make_optional(Lock::acquire("/etc/ocserv/ocpasswd"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    rewrite("/etc/ocserv/ocpasswd", [](std::string_view old) { return std::string(old) + "b\n"; });
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(root_.read("/etc/ocserv/ocpasswd"), "a\n");
  held.reset();
  writer.join();
  EXPECT_EQ(root_.read("/etc/ocserv/ocpasswd"), "a\nb\n");
}

// A write that fails after the truncation (here the file-size limit) leaves the original bytes.
TEST_F(FilesTest, RewriteRestoresTheFileWhenTheWriteFails) {
  std::string original(4000, 'o');
  root_.write("/etc/ppp/chap-secrets", original, 0600);
  EXPECT_EQ(status_of_a_write_beyond_8k([] {
              rewrite("/etc/ppp/chap-secrets",
                      [](std::string_view) { return std::string(20000, 'n'); });
            }),
            3);
  EXPECT_EQ(root_.read("/etc/ppp/chap-secrets"), original);
}

TEST_F(FilesTest, ReadLockedAndNoFollow) {
  root_.write("/dev/shm/active_l2tp_users", "alice:ppp0\n");
  EXPECT_EQ(read_locked("/dev/shm/active_l2tp_users"), "alice:ppp0\n");
  EXPECT_EQ(read_locked("/dev/shm/missing"), std::nullopt);
  fs::create_symlink(root_.path("/dev/shm/active_l2tp_users"), root_.path("/dev/shm/link"));
  EXPECT_THROW(read_locked("/dev/shm/link", LockMode::shared, true), std::system_error);
  EXPECT_THROW(
      rewrite("/dev/shm/link", [](std::string_view) { return std::string(); }, {.no_follow = true}),
      std::system_error);
  EXPECT_EQ(root_.read("/dev/shm/active_l2tp_users"), "alice:ppp0\n");
}

TEST_F(FilesTest, AppendLine) {
  ensure_dir("/var/log");
  append_line("/var/log/events", "first", 0600);
  append_line("/var/log/events", "second\n");
  EXPECT_EQ(root_.read("/var/log/events"), "first\nsecond\n");
  EXPECT_EQ(root_.mode("/var/log/events"), 0600);

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) append_line("/var/log/many", std::string(100, 'a' + t));
    });
  for (auto& w : writers) w.join();
  std::string all = root_.read("/var/log/many");
  EXPECT_EQ(all.size(), 4u * 50u * 101u);
  for (size_t i = 0; i < all.size(); i += 101) {
    EXPECT_EQ(all.substr(i, 100), std::string(100, all[i]));
    EXPECT_EQ(all[i + 100], '\n');
  }
}

TEST_F(FilesTest, ListDir) {
  root_.write("/etc/openvpn/b.conf", "");
  root_.write("/etc/openvpn/a.conf", "");
  root_.write("/etc/openvpn/.hidden", "");
  root_.write("/etc/openvpn/ccd/x", "");
  fs::create_symlink(root_.path("/etc/openvpn/a.conf"), root_.path("/etc/openvpn/inside"));
  fs::create_symlink("/etc/passwd", root_.path("/etc/openvpn/outside"));
  EXPECT_EQ(list_dir("/etc/openvpn"),
            (std::vector<std::string>{".hidden", "a.conf", "b.conf", "ccd", "inside", "outside"}));
  EXPECT_EQ(list_dir("/etc/openvpn", true),
            (std::vector<std::string>{".hidden", "a.conf", "b.conf"}));
  EXPECT_TRUE(list_dir("/etc/missing").empty());
  EXPECT_THROW(list_dir("/etc/openvpn/a.conf"), std::system_error);
}

TEST_F(FilesTest, StaleTemporaryFilesOfKilledWritersGo) {
  // Above the kernel's largest process id: a writer that no longer runs.
  const std::string dead = "4194305";
  const std::string live_other = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> kept = {
      "settings.json",
      "settings.json.tmp" + dead + "-0-1",     // not hidden
      ".settings.json.tmp" + dead + "-0",      // a field short
      ".settings.json.tmp" + dead + "-0-1.x",  // more after it
      ".settings.json.tmpx-0-1",
      ".settings.json.tmp" + dead + "-01-1",       // never written with a leading zero
      ".settings.json.tmp" + dead + "-0-1234567",  // the random part has six digits at most
      ".tmp" + dead + "-0-1",                      // no name before it
      ".settings.json.tmp99999999999-0-1",
      ".settings.json.tmp" + self + "-3-3",  // a save of this process
  };
  for (const auto& name : kept) root_.write("/root/" + name, "x");
  root_.write("/root/.settings.json.tmp" + dead + "-1-123", "{");
  root_.write("/root/.settings.json.tmp" + live_other + "-2-5", "{");
  fs::create_directory(root_.path("/root/.dir.tmp" + dead + "-0-1"));
  root_.write("/elsewhere", "target");
  fs::create_symlink(root_.path("/elsewhere"), root_.path("/root/.link.tmp" + dead + "-0-1"));

  // The live writer's file was written 10 s ago by the manual clock.
  constexpr double kWritten = 1710923400;
  timespec times[2] = {{static_cast<time_t>(kWritten), 0}, {static_cast<time_t>(kWritten), 0}};
  ASSERT_EQ(
      ::utimensat(AT_FDCWD, root_.path("/root/.settings.json.tmp" + live_other + "-2-5").c_str(),
                  times, 0),
      0);
  timeutil::use_manual_clock(kWritten + 10);
  EXPECT_EQ(remove_stale_temp_files("/root"),
            (std::vector<std::string>{".settings.json.tmp" + dead + "-1-123"}));
  // A running writer's file goes once it is old enough to belong to no save in progress.
  EXPECT_TRUE(remove_stale_temp_files("/root").empty());
  timeutil::advance(STALE_TEMP_MIN_AGE + 1);
  EXPECT_EQ(remove_stale_temp_files("/root"),
            (std::vector<std::string>{".settings.json.tmp" + live_other + "-2-5"}));
  timeutil::use_system_clock();

  for (const auto& name : kept) EXPECT_TRUE(root_.exists("/root/" + name)) << name;
  EXPECT_TRUE(fs::is_directory(root_.path("/root/.dir.tmp" + dead + "-0-1")));
  EXPECT_TRUE(fs::is_symlink(root_.path("/root/.link.tmp" + dead + "-0-1")));
  EXPECT_EQ(root_.read("/elsewhere"), "target");
  EXPECT_TRUE(remove_stale_temp_files("/missing").empty());

  // The names replace() writes under are the ones recognised.
  std::string fresh = temp_path_for(root_.path("/root/settings.json"));
  std::string prefix = root_.path("/root/.settings.json.tmp" + self + "-");
  EXPECT_EQ(fresh.substr(0, prefix.size()), prefix);
  std::string other =
      root_.path("/root/.settings.json.tmp" + dead + "-") + fresh.substr(prefix.size());
  root_.write(other.substr(root_.dir().size()), "");
  EXPECT_EQ(remove_stale_temp_files("/root").size(), 1u);
}

TEST_F(FilesTest, EnsureDirGivesNewFoldersTheMode) {
  ensure_dir("/srv/backups/daily", 0700);
  EXPECT_EQ(root_.mode("/srv"), 0700);
  EXPECT_EQ(root_.mode("/srv/backups/daily"), 0700);
  ::chmod(root_.path("/srv/backups").c_str(), 0750);
  ensure_dir("/srv/backups", 0700);  // exists: kept
  EXPECT_EQ(root_.mode("/srv/backups"), 0750);
  root_.write("/srv/file", "");
  EXPECT_THROW(ensure_dir("/srv/file", 0700), std::system_error);
}

TEST_F(FilesTest, PrivateTempFilesAreNewAndOwnerOnly) {
  std::string a = make_private_temp_file("check-", ".json", "{}");
  std::string b = make_private_temp_file("check-", ".json", "");
  EXPECT_NE(a, b);
  for (const std::string& path : {a, b}) {
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(root_.path("/tmp")));
    EXPECT_TRUE(path.ends_with(".json")) << path;
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("check-")) << path;
    EXPECT_EQ(root_.mode(paths::system_path(path)), 0600);
  }
  EXPECT_EQ(root_.read(paths::system_path(a)), "{}");
}

}  // namespace
}  // namespace tarvo::files
