// The writers' path to the panel's unit: one lock, an atomic replacement, owner and mode kept or
// the mode given; and the port of those who need one in hand, with and without the unit; on a
// temporary root.
#include "core/panel_unit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace tarvo::core {
namespace {

class PanelUnitWriteTest : public testing::TempRootTest {
 protected:
  struct stat info() const {
    struct stat out {};
    EXPECT_EQ(::stat(root_.path(PANEL_UNIT_FILE).c_str(), &out), 0);
    return out;
  }
  static std::string append(const std::string& text) { return text + "#\n"; }
};

TEST_F(PanelUnitWriteTest, ReplacesTheFileKeepingOwnerAndModeOrTheModeGiven) {
  root_.write(PANEL_UNIT_FILE, "[Service]\nEnvironment=PANEL_PORT=8090\n", 0644);
  ASSERT_EQ(::chown(root_.path(PANEL_UNIT_FILE).c_str(), 1234, 1235), 0);
  const ino_t first = info().st_ino;

  EXPECT_TRUE(rewrite_panel_unit(append));
  EXPECT_EQ(root_.read(PANEL_UNIT_FILE), "[Service]\nEnvironment=PANEL_PORT=8090\n#\n");
  EXPECT_NE(info().st_ino, first);  // a new file renamed over the old one, never truncated
  EXPECT_EQ(info().st_mode & 07777, 0644u);
  EXPECT_EQ(info().st_uid, 1234u);
  EXPECT_EQ(info().st_gid, 1235u);

  EXPECT_TRUE(rewrite_panel_unit(append, {.mode = 0600}));
  EXPECT_EQ(info().st_mode & 07777, 0600u);
  EXPECT_EQ(info().st_uid, 1234u);

  // Unchanged: not written unless asked; written with the mode when asked.
  const ino_t now = info().st_ino;
  EXPECT_FALSE(rewrite_panel_unit([](const std::string& t) { return t; }));
  EXPECT_EQ(info().st_ino, now);
  ::chmod(root_.path(PANEL_UNIT_FILE).c_str(), 0644);
  EXPECT_FALSE(rewrite_panel_unit([](const std::string& t) { return t; },
                                  {.mode = 0600, .write_unchanged = true}));
  EXPECT_EQ(info().st_mode & 07777, 0600u);
}

TEST_F(PanelUnitWriteTest, FailuresLeaveTheUnitAsItWas) {
  EXPECT_THROW(rewrite_panel_unit(append), std::system_error);
  EXPECT_FALSE(root_.exists(PANEL_UNIT_FILE));

  root_.write(PANEL_UNIT_FILE, "[Service]\n");
  EXPECT_THROW(rewrite_panel_unit(
                   [](const std::string&) -> std::string { throw std::runtime_error("refused"); }),
               std::runtime_error);
  EXPECT_EQ(root_.read(PANEL_UNIT_FILE), "[Service]\n");
}

// Writers in several threads lose no change, and a reader never sees a unit half-written.
TEST_F(PanelUnitWriteTest, WritersAreSerialisedAndReadersSeeWholeUnits) {
  root_.write(PANEL_UNIT_FILE, "[Service]\nEnvironment=PANEL_PORT=8090\n");
  std::atomic<bool> writing{true};
  std::atomic<int> failed_reads{0};
  std::thread reader([&] {
    while (writing) {
      try {
        if (get_current_panel_port() != 8090) ++failed_reads;
      } catch (const PanelPortError&) {
        ++failed_reads;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([] {
      for (int i = 0; i < 50; ++i) rewrite_panel_unit(append);
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();
  std::string text = root_.read(PANEL_UNIT_FILE);
  EXPECT_EQ(std::count(text.begin(), text.end(), '#'), 200);
  EXPECT_EQ(failed_reads, 0);
}

// The unit's port while it exists; the port the panel listens on (PANEL_PORT, else 8090) only
// when the unit file is missing. A unit without a port, or one that cannot be read, still fails.
TEST_F(PanelUnitWriteTest, ThePortInHandIsTheUnitsElseTheListeningPort) {
  const char* before = std::getenv("PANEL_PORT");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("PANEL_PORT", "2053", 1);

  EXPECT_FALSE(panel_unit_exists());
  EXPECT_EQ(effective_panel_port(), 2053);
  try {
    get_current_panel_port();
    ADD_FAILURE() << "a missing unit gives no port";
  } catch (const PanelPortError& e) {
    EXPECT_STREQ(e.what(),
                 "Error reading service file: [Errno 2] No such file or directory: "
                 "'/etc/systemd/system/tarvocore.service'");
  }
  ::unsetenv("PANEL_PORT");
  EXPECT_EQ(effective_panel_port(), 8090);

  root_.write(PANEL_UNIT_FILE, "[Service]\nExecStart=/usr/local/bin/tarvocore --port 9443\n");
  ::setenv("PANEL_PORT", "2053", 1);
  EXPECT_TRUE(panel_unit_exists());
  EXPECT_EQ(effective_panel_port(), 9443);
  EXPECT_EQ(get_current_panel_port(), 9443);

  root_.write(PANEL_UNIT_FILE, "[Service]\nExecStart=/usr/local/bin/tarvocore\n");
  EXPECT_THROW(effective_panel_port(), PanelPortError);
  std::filesystem::remove(root_.path(PANEL_UNIT_FILE));
  std::filesystem::create_directory(root_.path(PANEL_UNIT_FILE));  // there, but no file to read
  EXPECT_TRUE(panel_unit_exists());
  EXPECT_THROW(effective_panel_port(), PanelPortError);

  if (saved) {
    ::setenv("PANEL_PORT", saved->c_str(), 1);
  } else {
    ::unsetenv("PANEL_PORT");
  }
}

}  // namespace
}  // namespace tarvo::core
