#pragma once
// What the backup tests share: a temporary root holding some of the archived paths, the member
// names of an archive (real tar), and a tar on PATH that plays a scripted part before (or
// instead of) the real one.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "support/path_first.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup::testing {

// The names tar lists for an archive (a real path).
inline std::set<std::string> members_of(const std::string& archive) {
  proc::Result listed = proc::run({"tar", "-tzf", archive});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::set<std::string> names;
  std::string line;
  for (char c : listed.out) {
    if (c == '\n') {
      names.insert(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return names;
}

inline int mode_of(const std::string& real_path) {
  struct stat st {};
  if (::stat(real_path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A tar first on PATH: `script` (sh) runs for a writing call, with the real tar at $REAL_TAR;
// listing calls (-tzf) go to the real tar. Keeps PATH changed while it lives.
class ScriptedTar {
 public:
  explicit ScriptedTar(const std::string& script) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo-tar-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream out(dir_ + "/tar");
    out << "#!/bin/sh\nREAL_TAR=/usr/bin/tar\ncase \"$1\" in -tzf) exec $REAL_TAR \"$@\";; esac\n"
        << script << "\n";
    out.close();
    ::chmod((dir_ + "/tar").c_str(), 0755);
    path_ = std::make_unique<tarvo::testing::PathFirst>(dir_);
  }
  ~ScriptedTar() {
    path_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<tarvo::testing::PathFirst> path_;
};

// A root with the settings document (SQLite), the SQLite file, credential files of three modes,
// a nested tree and a symbolic link.
inline void populate_root(const tarvo::testing::TempRoot& root) {
  root.write("/root/settings.json", R"({"db_engine": "sqlite", "panel_port": 8090})", 0600);
  root.write("/root/instance/users.db", std::string(4096, 'd'), 0600);
  root.write("/root/.secret_key", "k3y", 0600);
  root.write("/etc/ppp/chap-secrets", "\"ali\" l2tpd \"pw\" *\n", 0600);
  root.write("/etc/ocserv/ocserv.conf", "tcp-port = 443\n", 0644);
  root.write("/etc/openvpn/server/ccd/ali", "ifconfig-push 10.8.0.5 255.255.255.0\n", 0644);
  root.write("/root/install_l2tp.sh", "#!/bin/sh\n", 0755);
  std::filesystem::create_symlink("server/ccd", root.path("/etc/openvpn/ccd-link"));
}

}  // namespace tarvo::backup::testing

#include <mutex>
#include <vector>

#include "backup/job_scheduler.hpp"

namespace tarvo::backup::testing {

// A scheduler that records what the tasks do to it.
class FakeScheduler : public JobScheduler {
 public:
  bool started = true;
  bool running() const override { return started; }
  void pause() override {
    std::lock_guard lock(mutex);
    calls.push_back("pause");
  }
  void resume() override {
    std::lock_guard lock(mutex);
    calls.push_back("resume");
  }
  DailyTime add_daily_job(const std::string& id, std::function<void()> run,
                          const pyjson::Json& hour, const pyjson::Json& minute,
                          const pyjson::Json& timezone) override {
    std::lock_guard lock(mutex);
    calls.push_back("add " + id + " " + hour.dump() + " " + minute.dump() + " " + timezone.dump());
    job = std::move(run);
    return {static_cast<int>(hour.get<double>()), static_cast<int>(minute.get<double>()),
            timezone.get<std::string>()};
  }
  void add_interval_job(const std::string& id, std::function<void()> run, double seconds,
                        double jitter) override {
    std::lock_guard lock(mutex);
    calls.push_back("add " + id + " every " + std::to_string(static_cast<long long>(seconds)) +
                    " jitter " + std::to_string(static_cast<long long>(jitter)));
    interval_job = std::move(run);
  }
  bool remove_job(const std::string& id) override {
    std::lock_guard lock(mutex);
    calls.push_back("remove " + id);
    bool had = static_cast<bool>(job);
    job = nullptr;
    return had;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::function<void()> job;
  std::function<void()> interval_job;
};

}  // namespace tarvo::backup::testing

#include "backup/checks.hpp"
#include "base/log.hpp"

namespace tarvo::backup::testing {

// A populated root, the panel log in it, plenty of free space and the recording scheduler
// installed for the archive writers' tasks.
class WriterTaskTest : public tarvo::testing::TempRootTest {
 protected:
  void SetUp() override {
    populate_root(root_);
    log::setup_panel_log(root_.path("/panel.log"));
    set_free_bytes_function([] { return std::uint64_t{1} << 40; });
    set_job_scheduler(&scheduler_);
  }
  void TearDown() override {
    set_job_scheduler(nullptr);
    set_free_bytes_function({});
    log::reset_for_tests();
  }

  FakeScheduler scheduler_;
};

}  // namespace tarvo::backup::testing
