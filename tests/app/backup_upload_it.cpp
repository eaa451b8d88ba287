// Uploads of backup archives to the real program over loopback: up to the panel's limit of
// 500 MiB they reach their route, spooled to disk as they arrive while the program's memory
// stays low, and a larger body is refused in the route's own JSON before it is read.
// TARVO_TEST_TARVOCORE runs another build of the program (a release build for figures).
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "base/regex.hpp"
#include "panel_database_archive.hpp"
#include "support/eventually.hpp"
#include "support/panel_program.hpp"
#include "support/temp_root.hpp"

namespace tarvo::app {
namespace backup_upload_it {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr const char* kBoundary = "tarvo-upload-boundary";

std::string program_under_test() {
  const char* other = std::getenv("TARVO_TEST_TARVOCORE");
  return other && *other ? other : TARVOCORE_PROGRAM;
}

// The resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The files a process holds open whose name holds `part`.
int open_files_named(int pid, const std::string& part) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string().find(part) !=
        std::string::npos) {
      ++count;
    }
  }
  return count;
}

struct Reply {
  int status = 0;
  pyjson::Json body = pyjson::Json::object();
  std::string raw;
  long peak_kib = 0;         // the program's largest resident memory meanwhile
  long peak_growth_kib = 0;  // and its largest growth
};

// A folder of the root and the size of the file system mounted over it.
struct SmallDisk {
  std::string folder;
  std::uint64_t size;
};
void PrintTo(const SmallDisk& disk, std::ostream* out) {
  *out << disk.folder << " of " << disk.size << " bytes";
}

class BackupUploadTest : public testing::TempRootTest {
 protected:
  // The small file systems the program finds in its root: each a tmpfs of its own, in a mount
  // namespace of the program's alone.
  virtual std::vector<SmallDisk> small_disks() const { return {}; }

  void SetUp() override {
    port_ = testing::free_port();
    ASSERT_GT(port_, 0);
    std::map<std::string, std::string> env = {
        {"TARVO_INSTALL_FILE", testing::loopback_install_file(root_, TARVOCORE_PROGRAM)},
        {"ADMIN_USERNAME", "boss"},
        {"ADMIN_PASSWORD", "s3cret pass"}};
    std::string program = program_under_test();
    std::vector<std::string> args;
    if (const std::vector<SmallDisk> disks = small_disks(); !disks.empty()) {
      // unshare and the shell exec in turn: the program keeps the pid that was started.
      args = {"--mount",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              "set -e; program=$1; shift; while [ $# -gt 0 ]; do mkdir -p \"$1\"; "
              "mount -t tmpfs -o \"size=$2,mode=0700\" tarvo-small-disk \"$1\"; shift 2; done; "
              "exec \"$program\"",
              "sh",
              program};
      for (const SmallDisk& disk : disks) {
        args.push_back(root_.path(disk.folder));
        args.push_back(std::to_string(disk.size));
      }
      program = "/usr/bin/unshare";
    }
    program_ =
        std::make_unique<testing::PanelProgram>(root_, port_, "run", env, std::move(args), program);
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(program_->wait_serving(port_)) << program_->logs();
    sign_in();
  }

  void TearDown() override {
    program_->stop();
    EXPECT_THAT(program_->err(), Not(HasSubstr("Sanitizer"))) << program_->logs();
    EXPECT_THAT(program_->err(), Not(HasSubstr("runtime error:"))) << program_->logs();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static std::string session_cookie(const httpclient::Response& response) {
    for (const std::string& set : response.headers.all("Set-Cookie")) {
      if (set.starts_with("session=")) return set.substr(0, set.find(';'));
    }
    return "";
  }

  static std::string csrf_token(const std::string& page) {
    auto token = regex::Regex(R"re(name="csrf-token" content="([0-9a-f]+)")re").search(page);
    return token ? std::string(token->group(1)) : std::string();
  }

  // The main admin's session and its CSRF token.
  void sign_in() {
    httpclient::Client client;
    auto page = client.get(url("/login"));
    ASSERT_EQ(page.status, 200) << page.error_text;
    httpclient::Request post;
    post.method = "POST";
    post.url = url("/login");
    post.headers.add("Cookie", session_cookie(page));
    post.headers.add("Content-Type", "application/x-www-form-urlencoded");
    post.body = httpclient::form_encode(
        {{"csrf_token", csrf_token(page.body)}, {"username", "boss"}, {"password", "s3cret pass"}});
    auto in = client.send(post);
    ASSERT_EQ(in.status, 302) << in.body;
    cookie_ = session_cookie(in);
    ASSERT_NE(cookie_, "");
    httpclient::Headers headers;
    headers.add("Cookie", cookie_);
    auto home = client.get(url("/"), headers);
    ASSERT_EQ(home.status, 200) << home.body;
    if (std::string renewed = session_cookie(home); !renewed.empty()) cookie_ = renewed;
    token_ = csrf_token(home.body);
    ASSERT_NE(token_, "") << home.body;
  }

  // A gzip-compressed tar of the panel's database file, as a backup holds it.
  std::string small_archive() { return testing::panel_database_archive(root_); }

  // Posts a multipart form whose file field `field` holds `archive` followed by zero bytes up
  // to `size`, made as it is sent; `announced` replaces the Content-Length when set (and only
  // the head of the body is sent). The reply, with the program's memory growth meanwhile.
  Reply upload(const std::string& path, const std::string& field, const std::string& archive,
               std::uint64_t size, std::uint64_t announced = 0,
               const std::string& filename = "panel_backup.tar.gz") {
    const std::string part_head = std::string("--") + kBoundary +
                                  "\r\nContent-Disposition: form-data; name=\"" + field +
                                  "\"; filename=\"" + filename +
                                  "\"\r\n"
                                  "Content-Type: application/gzip\r\n\r\n";
    const std::string part_tail = std::string("\r\n--") + kBoundary + "--\r\n";
    const std::uint64_t length = part_head.size() + size + part_tail.size();
    const std::string head =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nCookie: " + cookie_ + "\r\nX-CSRFToken: " + token_ +
        (as_script_ ? "\r\nAccept: */*" : "\r\nX-Requested-With: XMLHttpRequest") +
        "\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=" +
        kBoundary + "\r\nContent-Length: " + std::to_string(announced ? announced : length) +
        "\r\n\r\n";
    Reply reply;
    const long before = resident_kib(program_->pid());
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), resident_kib(program_->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const int fd = testing::connect_to(port_);
    EXPECT_GE(fd, 0);
    timeval limit{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto send_all = [fd](const char* data, std::size_t n) {
      while (n > 0) {
        ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;  // the program answered early and closed
        data += sent;
        n -= static_cast<std::size_t>(sent);
      }
      return true;
    };
    bool sending =
        send_all(head.data(), head.size()) && send_all(part_head.data(), part_head.size());
    if (announced == 0) {
      sending = sending && send_all(archive.data(), archive.size());
      const std::vector<char> zeros(kMiB, '\0');
      for (std::uint64_t left = size - archive.size(); sending && left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMiB));
        sending = send_all(zeros.data(), n);
        left -= n;
      }
      if (sending) send_all(part_tail.data(), part_tail.size());
    }
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply.raw.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    done = true;
    sampler.join();
    reply.peak_kib = peak;
    reply.peak_growth_kib = peak - before;
    if (reply.raw.starts_with("HTTP/1.1 ")) reply.status = std::atoi(reply.raw.c_str() + 9);
    const std::size_t body_at = reply.raw.find("\r\n\r\n");
    if (body_at != std::string::npos) {
      try {
        pyjson::Json parsed = pyjson::loads(reply.raw.substr(body_at + 4));
        if (parsed.is_object()) reply.body = std::move(parsed);
      } catch (const std::exception&) {
      }
    }
    return reply;
  }

  int port_ = -1;
  std::unique_ptr<testing::PanelProgram> program_;
  std::string cookie_, token_;
  // Uploads as a script sends them (curl -F): asking for nothing in particular.
  bool as_script_ = false;
};

TEST_F(BackupUploadTest, BackupsUpToTheUploadLimitReachTheRestoreCheckWithMemoryStayingLow) {
  const std::string archive = small_archive();
  ASSERT_FALSE(archive.empty());
  for (std::uint64_t size : {17 * kMiB, 400 * kMiB}) {
    SCOPED_TRACE(std::to_string(size / kMiB) + " MiB");
    const auto began = std::chrono::steady_clock::now();
    Reply reply = upload("/restore_check", "backup_file", archive, size);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 2000);
    EXPECT_EQ(reply.body.value("success", false), true) << reply.raw.substr(0, 2000);
    EXPECT_EQ(reply.body.value("backup_engine", ""), "sqlite") << reply.raw.substr(0, 2000);
    EXPECT_EQ(reply.body.value("token", "").size(), 32u);
    // The body and the upload are in temporary files, never in memory whole.
    EXPECT_LT(reply.peak_growth_kib, 64 * 1024);
    std::printf(
        "restore check of %llu MiB: %lld ms, resident memory at most %ld KiB, grown by %ld KiB\n",
        static_cast<unsigned long long>(size / kMiB), static_cast<long long>(took.count()),
        reply.peak_kib, reply.peak_growth_kib);
    // The request's temporary files are gone with it.
    EXPECT_TRUE(
        testing::eventually([&] { return open_files_named(program_->pid(), "tarvo-spool") == 0; }));
  }
  // The archive is kept whole for the restore.
  bool kept = false;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root_.path("/root/.tarvo_work"))) {
    if (entry.is_regular_file() && entry.file_size() == 400 * kMiB) kept = true;
  }
  EXPECT_TRUE(kept);
}

// Whether the page's script sends it or a script that asks for nothing in particular.
TEST_F(BackupUploadTest, ABodyOverTheUploadLimitIsRefusedInTheRoutesJson) {
  const std::uint64_t over = 524288001;
  for (const bool as_script : {false, true})
    for (const auto& [path, field] :
         {std::pair<std::string, std::string>{"/restore_check", "backup_file"},
          {"/margebacktel", "files"}}) {
      SCOPED_TRACE(path + (as_script ? " as a script" : ""));
      as_script_ = as_script;
      Reply reply = upload(path, field, "", 0, over);
      EXPECT_EQ(reply.status, 413) << reply.raw;
      EXPECT_THAT(reply.raw, HasSubstr("\r\nContent-Type: application/json\r\n"));
      EXPECT_EQ(reply.body.value("success", true), false) << reply.raw;
      EXPECT_EQ(reply.body.value("message", ""),
                "The upload is larger than the panel's limit of 500 MiB.")
          << reply.raw;
    }
}

// A body over the server's limit: a route that answers JSON refuses it in JSON whoever sends it;
// a page's form is refused with the error page.
TEST_F(BackupUploadTest, ABodyOverTheServersLimitIsRefusedInTheFormOfItsRoute) {
  as_script_ = true;
  Reply json_route = upload("/save_panel_branding", "logo", "", 0, 524288001);
  EXPECT_EQ(json_route.status, 413) << json_route.raw;
  EXPECT_THAT(json_route.raw, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_EQ(json_route.body.value("success", true), false) << json_route.raw;
  Reply form = upload("/change_password", "logo", "", 0, 524288001);
  EXPECT_EQ(form.status, 413) << form.raw;
  EXPECT_THAT(form.raw, HasSubstr("\r\nContent-Type: text/html"));
}

// The program's view of a folder of its root, through its own mount namespace.
std::string seen_by(int pid, const std::string& real_path) {
  return "/proc/" + std::to_string(pid) + "/root" + real_path;
}

// The bytes free in the file system that holds the path.
std::uint64_t free_bytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The program on small file systems of its own: skipped where no tmpfs can be mounted.
class SmallDiskUploadTest : public BackupUploadTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (!proc::run({"unshare", "--mount", "true"}, {.timeout = 10}).ok()) {
      GTEST_SKIP() << "this machine cannot make mount namespaces";
    }
    BackupUploadTest::SetUp();
  }
  void TearDown() override {
    if (program_) BackupUploadTest::TearDown();
  }
};

// Uploads onto file systems too small for them: the program's work folder or the folder of its
// temporary files (where bodies and uploaded files are spooled) is a tmpfs of 8 MiB, or of
// 24 MiB, which takes the body but not the copy of its file beside it.
class FullDiskUploadTest : public SmallDiskUploadTest,
                           public ::testing::WithParamInterface<SmallDisk> {
 protected:
  std::vector<SmallDisk> small_disks() const override { return {GetParam()}; }
  std::string small_disk() const { return seen_by(program_->pid(), root_.path(GetParam().folder)); }
};

TEST_P(FullDiskUploadTest, AnUploadTheDiskCannotHoldIsToldAndLeavesNothingBehind) {
  const std::string archive = small_archive();
  ASSERT_FALSE(archive.empty());
  const std::uint64_t free_before = free_bytes(small_disk());
  ASSERT_GT(free_before, 0u);
  struct Case {
    const char* path;
    const char* field;
    const char* filename;
  } cases[] = {{"/restore_check", "backup_file", "panel_backup.tar.gz"},
               {"/margebacktel", "files", "panel_backup.tar.gz.part1"}};
  for (const bool as_script : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (as_script ? " as a script" : ""));
      as_script_ = as_script;
      Reply reply = upload(c.path, c.field, archive, 17 * kMiB, 0, c.filename);
      EXPECT_EQ(reply.status, 507) << reply.raw.substr(0, 2000);
      EXPECT_THAT(reply.raw, HasSubstr("\r\nContent-Type: application/json\r\n"));
      EXPECT_EQ(reply.body.value("success", true), false) << reply.raw.substr(0, 2000);
      // The whole file once more at least: the body itself, or the file copied out of it.
      EXPECT_THAT(reply.body.value("message", ""),
                  ::testing::MatchesRegex("The disk is full: the upload needs at least 17\\.[0-9] "
                                          "MiB of free space\\. Free some space on the server and "
                                          "try again\\."))
          << reply.raw.substr(0, 2000);
      EXPECT_GE(reply.body.value("needed_bytes", std::uint64_t{0}), 17 * kMiB);
      // Neither a run folder nor a spooled part stays, and the space is free again.
      EXPECT_TRUE(testing::eventually([&] { return free_bytes(small_disk()) == free_before; }))
          << free_bytes(small_disk()) << " of " << free_before;
      EXPECT_EQ(entries_of(seen_by(program_->pid(), root_.path("/root/.tarvo_work"))),
                std::vector<std::string>{});
    }
  // A small archive is taken where only the spool is small; where the work folder is, the check
  // says in the uploads' words that the disk has no room to unpack it (what the extraction takes
  // with the 100 MB it leaves free), and keeps nothing.
  as_script_ = false;
  Reply small = upload("/restore_check", "backup_file", archive, archive.size());
  if (GetParam().folder == "/tmp") {
    EXPECT_EQ(small.status, 200) << small.raw.substr(0, 2000);
    EXPECT_EQ(small.body.value("success", false), true);
  } else {
    EXPECT_EQ(small.status, 507) << small.raw.substr(0, 2000);
    EXPECT_THAT(
        small.body.value("message", ""),
        ::testing::MatchesRegex("The disk is full: the upload needs at least 1[0-9][0-9]\\.[0-9] "
                                "MiB of free space\\. Free some space on the server and "
                                "try again\\."))
        << small.raw.substr(0, 2000);
    EXPECT_GT(small.body.value("needed_bytes", std::uint64_t{0}), 100 * kMiB);
    EXPECT_TRUE(testing::eventually([&] { return free_bytes(small_disk()) == free_before; }));
    EXPECT_EQ(entries_of(seen_by(program_->pid(), root_.path("/root/.tarvo_work"))),
              std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskUploadTest,
                         ::testing::Values(SmallDisk{"/root/.tarvo_work", 8 * kMiB},
                                           SmallDisk{"/tmp", 8 * kMiB},
                                           SmallDisk{"/tmp", 24 * kMiB}),
                         [](const ::testing::TestParamInfo<SmallDisk>& info) {
                           return (info.param.folder == "/tmp" ? std::string("spool")
                                                               : std::string("work_folder")) +
                                  "_" + std::to_string(info.param.size / kMiB) + "MiB";
                         });

// A work folder that fills while a backup is unpacked, at the check and at the restore: its
// archive lists fewer bytes than it takes there (26 000 files of one byte, each a page of the
// tmpfs, then a file of 2 MiB), so it passes the room test and tar then meets the full disk in the
// middle of a write ("Wrote only N of M bytes"). Each is told as a full disk with the room it
// takes, never as a damaged archive; a start without that room is refused before it starts.
class FilledWorkFolderTest : public SmallDiskUploadTest {
 protected:
  std::vector<SmallDisk> small_disks() const override {
    return {{"/root/.tarvo_work", 160 * kMiB}};
  }
  std::string work() const { return seen_by(program_->pid(), root_.path("/root/.tarvo_work")); }

  // The archive, and what its listing holds (`listed`).
  std::string page_eating_archive() {
    const std::string archive = small_archive();
    const std::string dir = root_.path("/archive-source");
    std::string names = "root/instance/users.db\n";
    std::filesystem::create_directories(dir + "/root/f");
    for (int i = 0; i < 26000; ++i) {
      const std::string name = "root/f/" + std::to_string(i);
      std::ofstream(dir + "/" + name) << 'x';
      names += name + "\n";
    }
    std::ofstream(dir + "/root/big") << std::string(2 * kMiB, 'b');
    names += "root/big\n";
    std::ofstream(root_.path("/names")) << names;
    const std::string made = root_.path("/page_eating.tar.gz");
    EXPECT_TRUE(
        proc::run({"tar", "-czf", made, "-C", dir, "--no-recursion", "-T", root_.path("/names")})
            .ok());
    listed = std::filesystem::file_size(dir + "/root/instance/users.db") + 26000 + 2 * kMiB;
    return testing::read_whole_file(made);
  }
  // Fills the work folder until `left` bytes are free.
  void leave_free(std::uint64_t left) {
    std::filesystem::remove(work() + "/filler");
    const std::uint64_t free = free_bytes(work());
    ASSERT_GT(free, left);
    std::ofstream(work() + "/filler") << std::string(free - left, 'f');
    ASSERT_LE(free_bytes(work()), left);
  }
  Reply send_json(const std::string& method, const std::string& path, const std::string& body) {
    httpclient::Client client;
    httpclient::Request request;
    request.method = method;
    request.url = url(path);
    request.body = body;
    request.headers.add("Cookie", cookie_);
    request.headers.add("X-CSRFToken", token_);
    request.headers.add("Content-Type", "application/json");
    httpclient::Response answer = client.send(request);
    Reply reply;
    reply.status = answer.status;
    reply.raw = answer.body;
    if (auto parsed = answer.json(); parsed && parsed->is_object()) {
      reply.body = pyjson::loads(parsed->dump());
    }
    return reply;
  }
  std::uint64_t listed = 0;
};

TEST_F(FilledWorkFolderTest, AFolderFilledInTheMiddleOfAWriteIsToldAsFull) {
  const std::string archive = page_eating_archive();
  const std::uint64_t room = listed + 100 * kMiB;  // the room test's own, the margin with it
  const std::uint64_t upload_pages = (archive.size() + 4095) / 4096 * 4096;
  const auto told_full = [&](const std::string& message) {
    return ::testing::MatchesRegex(message + "he disk is full: the upload needs at least " +
                                   "10[0-9]\\.[0-9] MiB of free space\\. Free some space on the "
                                   "server and try again\\.");
  };
  // At the check: the room test passes with half a MiB to spare, the files take more.
  leave_free(room + kMiB / 2 + upload_pages);
  Reply check = upload("/restore_check", "backup_file", archive, archive.size());
  EXPECT_EQ(check.status, 507) << check.raw.substr(0, 2000);
  EXPECT_THAT(check.body.value("message", ""), told_full("T")) << check.raw.substr(0, 2000);
  EXPECT_EQ(check.body.value("needed_bytes", std::uint64_t{0}), room);
  const std::string log = testing::read_whole_file(root_.path("/root/panel.log"));
  EXPECT_THAT(log, HasSubstr(": Wrote only "))
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_THAT(log, Not(HasSubstr("tar cannot read it")));

  // At the restore: the check had room, the folder filled after it.
  auto checked_token = [&] {
    std::filesystem::remove(work() + "/filler");
    // What an earlier run unpacked goes once it has ended.
    EXPECT_TRUE(testing::eventually([&] { return entries_of(work()).empty(); }));
    Reply checked = upload("/restore_check", "backup_file", archive, archive.size());
    EXPECT_EQ(checked.status, 200) << checked.raw.substr(0, 2000);
    return checked.body.value("token", "");
  };
  const std::string token = checked_token();
  leave_free(room + kMiB / 2);
  Reply started = send_json("POST", "/restore_execute",
                            pyjson::dumps({{"token", token}, {"replace_existing", false}}));
  ASSERT_EQ(started.status, 200) << started.raw;
  Reply status;
  EXPECT_TRUE(testing::eventually(
      [&] {
        status = send_json("GET", "/api/v1/tools/restore_status", "");
        return status.body.value("running", true) == false &&
               !status.body.value("error", pyjson::Json()).is_null();
      },
      std::chrono::seconds(120)))
      << status.raw;
  EXPECT_THAT(status.body.value("error", ""),
              told_full("Restore aborted before changing anything: t"))
      << status.raw;
  EXPECT_EQ(status.body.value("needed_bytes", std::uint64_t{0}), room);
  EXPECT_EQ(status.body.value("completed", true), false);

  // A start whose folder has not that room is refused before it starts, its token kept.
  const std::string kept = checked_token();
  leave_free(room - kMiB);
  Reply refused = send_json("POST", "/restore_execute", pyjson::dumps({{"token", kept}}));
  EXPECT_EQ(refused.status, 507) << refused.raw;
  EXPECT_THAT(refused.body.value("message", ""), told_full("T"));
  EXPECT_EQ(refused.body.value("needed_bytes", std::uint64_t{0}), room);
  std::filesystem::remove(work() + "/filler");
}

}  // namespace
}  // namespace backup_upload_it
}  // namespace tarvo::app
