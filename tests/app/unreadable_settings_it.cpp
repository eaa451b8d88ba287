// The real tarvocore program over a settings file it cannot read: the start ends with status 1
// and a line that names the file and why, before any database is chosen, so the panel never
// serves on a database the operator did not choose; a chain of links stops it at the first hop
// that is not root's own, naming that hop. A chain of root's links to root's own file is read, and
// held to that file for the run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "panel_root_fixture.hpp"

namespace tarvo::app {
namespace unreadable_settings_it {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class UnreadableSettingsTest : public tarvo::testing::PanelRootTest {
 protected:
  std::string settings() const { return root_.path("/root/settings.json"); }
  std::string target() const { return root_.path("/etc/tarvo/settings.json"); }
  void link_to_target(const std::string& content, fs::perms mode) {
    root_.write("/etc/tarvo/settings.json", content, 0600);
    fs::permissions(target(), mode);
    fs::create_symlink(target(), settings());
  }
};

TEST_F(UnreadableSettingsTest, TheStartEndsNamingTheFileAndWhy) {
  const std::string chosen = R"({"db_engine": "postgres", "panel_title": "Chosen"})";
  struct Case {
    const char* name;
    std::function<void()> put;
    const char* why;
  } cases[] = {
      {"a link to a file others can write", [&] { link_to_target(chosen, fs::perms(0646)); },
       "which others than root can write"},
      {"a chain of links with a hop in a folder others can write",
       [&] {
         // settings.json -> open/hop.json (a folder of mode 0777, the link nobody's) -> safe/s.json
         root_.write("/etc/safe/s.json", chosen, 0600);
         fs::create_directories(root_.path("/etc/open"));
         fs::permissions(root_.path("/etc/open"), fs::perms(0777));
         fs::create_symlink(root_.path("/etc/safe/s.json"), root_.path("/etc/open/hop.json"));
         ASSERT_EQ(::lchown(root_.path("/etc/open/hop.json").c_str(), 65534, 65534), 0);
         fs::create_symlink(root_.path("/etc/open/hop.json"), settings());
       },
       "leads to <root>/etc/open/hop.json through <root>/etc/open, a folder others than root "
       "can write"},
      {"a chain of links with a hop of another user",
       [&] {
         root_.write("/etc/safe/s.json", chosen, 0600);
         fs::create_directories(root_.path("/etc/open"));
         fs::create_symlink("../safe/s.json", root_.path("/etc/open/hop.json"));
         ASSERT_EQ(::lchown(root_.path("/etc/open/hop.json").c_str(), 65534, 65534), 0);
         fs::create_symlink(root_.path("/etc/open/hop.json"), settings());
       },
       "leads through the link <root>/etc/open/hop.json, which root does not own"},
      {"a link to nothing", [&] { fs::create_symlink("/nowhere/settings.json", settings()); },
       "is a symbolic link to nothing"},
      {"a file past its bound",
       [&] {
         root_.write("/root/settings.json", chosen, 0600);
         fs::resize_file(settings(), (std::uintmax_t{64} << 20) + 1);
       },
       "is larger than the 64 MiB it may hold"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settings().c_str(), 0600), 0); },
       "is a FIFO, not a regular file"},
      {"a folder", [&] { fs::create_directory(settings()); }, "is a folder, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settings());
    for (const char* folder : {"/etc/tarvo", "/etc/open", "/etc/safe"})
      fs::remove_all(root_.path(folder));
    fs::remove_all(root_.path("/root/instance"));
    c.put();
    std::unique_ptr<tarvo::testing::PanelProgram> p = run(std::string("unreadable-") + c.name);
    std::optional<int> status = p->wait_exit();
    ASSERT_TRUE(status) << "still runs\n" << p->logs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << p->logs();
    EXPECT_THAT(p->out(), HasSubstr("❌ Start-up failed: The settings file /root/settings.json "
                                    "cannot be read: /root/settings.json "))
        << p->logs();
    std::string why = c.why;
    for (std::size_t at; (at = why.find("<root>")) != std::string::npos;)
      why.replace(at, 6, root_.dir());
    EXPECT_THAT(p->out(), HasSubstr(why)) << p->logs();
    EXPECT_THAT(p->out(), ::testing::Not(HasSubstr("App is running on"))) << p->logs();
    EXPECT_FALSE(fs::exists(root_.path("/root/instance/users.db")));
    EXPECT_EQ(p->err().find("Sanitizer"), std::string::npos) << p->logs();
  }
}

// Through a chain of links of root's (settings.json -> links/hop.json -> tarvo/settings.json) the
// file is read and the start's saves go to it. A hop swapped in the run for a link to another JSON
// file of root's is not taken: the pages keep the document read last, the log names the hop, and
// the other file is never written.
TEST_F(UnreadableSettingsTest, AChainOfLinksOfRootsIsReadAndHeldToTheFileItApproved) {
  root_.write("/etc/tarvo/settings.json", R"({"panel_title": "Linked"})", 0600);
  root_.write("/etc/tarvo/other.json", R"({"panel_title": "Other"})", 0600);
  const std::string hop = root_.path("/etc/links/hop.json");
  fs::create_directories(root_.path("/etc/links"));
  fs::create_symlink("../tarvo/settings.json", hop);
  fs::create_symlink(hop, settings());
  std::unique_ptr<tarvo::testing::PanelProgram> p = run("linked");
  ASSERT_TRUE(p->wait_serving(port_)) << p->logs();
  httpclient::Client client;
  const std::string login = "http://127.0.0.1:" + std::to_string(port_) + "/login";
  auto page = client.get(login);
  EXPECT_EQ(page.status, 200) << p->logs();
  EXPECT_THAT(page.body, HasSubstr(" · Linked</title>")) << p->logs();
  EXPECT_THAT(p->out(), HasSubstr("⚠️ App is running on SQLite")) << p->logs();
  // The start's saves went to the file behind the links, which stay links.
  EXPECT_THAT(root_.read("/etc/tarvo/settings.json"), HasSubstr("local_backup_enabled"));

  fs::remove(hop);
  fs::create_symlink("../tarvo/other.json", hop);
  const std::string told = "the link " + hop + " now leads to ../tarvo/other.json, not " +
                           "../tarvo/settings.json); the settings read last stay in force";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (root_.read("/root/panel.log").find(told) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    page = client.get(login);
    EXPECT_THAT(page.body, HasSubstr(" · Linked</title>")) << p->logs();
  }
  EXPECT_THAT(root_.read("/root/panel.log"), HasSubstr(told));
  page = client.get(login);
  EXPECT_THAT(page.body, HasSubstr(" · Linked</title>")) << p->logs();
  p->stop();
  EXPECT_TRUE(fs::is_symlink(settings()) && fs::is_symlink(hop));
  EXPECT_EQ(root_.read("/etc/tarvo/other.json"), R"({"panel_title": "Other"})");
  EXPECT_THAT(root_.read("/etc/tarvo/settings.json"), HasSubstr("\"panel_title\": \"Linked\""));
  EXPECT_EQ(p->err().find("Sanitizer"), std::string::npos) << p->logs();
}

}  // namespace
}  // namespace unreadable_settings_it
}  // namespace tarvo::app
