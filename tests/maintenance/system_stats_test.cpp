// The statistics sampler over fixture /proc folders on the manual clock, over this machine's
// own figures, and the two-hour history fed by scripted snapshots.
#include "maintenance/system_stats.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "maintenance/system_stats_history.hpp"
#include "support/temp_root.hpp"

namespace tarvo::maintenance {
namespace system_stats_test {
namespace {

using pyjson::Json;

constexpr double kNow = 1710923400;
constexpr const char* kMeminfo =
    "MemTotal:        8000000 kB\nMemFree:          100000 kB\nMemAvailable:    6000000 kB\n"
    "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n";

class SystemStatsTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    timeutil::use_manual_clock(kNow);
    log::setup_panel_log(root_.path("/panel.log"));
    root_.write("/proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4 5\n");
    root_.write("/proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 801.500\n");
    root_.write("/proc/meminfo", kMeminfo);
  }
  void TearDown() override {
    log::reset_for_tests();
    timeutil::use_system_clock();
  }
  SystemStatsSources sources(long cores = 4) {
    return {root_.path("/proc"), root_.dir(), [cores] { return cores; }};
  }
  std::string log_text() { return root_.exists("/panel.log") ? root_.read("/panel.log") : ""; }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(SystemStatsTest, FiguresKindsAndTheCache) {
  SystemStatsSampler sampler(sources());
  auto first = sampler.get_system_stats_fast();
  // The first reading has no previous one: a real 0.0.
  EXPECT_EQ(pyjson::dumps((*first)["cpu"]), R"({"usage": 0.0, "frequency_mhz": 802, "cores": 4})");
  EXPECT_EQ(pyjson::dumps((*first)["ram"]),
            R"({"total_mb": 7812, "used_mb": 1953, "percentage": 25.0})");
  EXPECT_EQ(pyjson::dumps((*first)["swap"]),
            R"({"total_mb": 2048, "used_mb": 1024, "percentage": 50.0})");
  EXPECT_EQ((*first)["success"], true);
  EXPECT_TRUE((*first)["disk"]["total_gb"].is_number_integer());
  EXPECT_TRUE((*first)["disk"]["percentage"].is_number_float());

  // 300 busy ticks of 1000: exactly 3.0 s later the stored snapshot is served, unread.
  root_.write("/proc/stat", "cpu  250 0 250 1300 200 0 0 0 0 0\n");
  timeutil::advance(3.0);
  EXPECT_EQ(sampler.get_system_stats_fast(), first);
  timeutil::advance(0.001);
  auto second = sampler.get_system_stats_fast();
  EXPECT_NE(second, first);
  EXPECT_EQ((*second)["cpu"]["usage"], 30.0);
  // No tick since: 0.0 again.
  timeutil::advance(3.5);
  EXPECT_EQ(pyjson::dumps((*sampler.get_system_stats_fast())["cpu"]["usage"]), "0.0");
  EXPECT_EQ(log_text(), "");
}

TEST_F(SystemStatsTest, MissingFieldsAndFailedSections) {
  // No swap and no MemAvailable; a cpuinfo without a clock line; a tiny MemTotal.
  root_.write("/proc/meminfo", "MemTotal:            1000 kB\nMemFree:  10 kB\n");
  root_.write("/proc/cpuinfo", "processor\t: 0\n");
  SystemStatsSampler sampler(sources());
  auto stats = sampler.get_system_stats_fast();
  EXPECT_EQ(pyjson::dumps((*stats)["ram"]),
            R"({"total_mb": 0, "used_mb": 0, "percentage": 100.0})");
  EXPECT_EQ(pyjson::dumps((*stats)["swap"]), R"({"total_mb": 0, "used_mb": 0, "percentage": 0})");
  EXPECT_EQ((*stats)["cpu"]["frequency_mhz"], 0);
  EXPECT_EQ(log_text(), "");

  // An unreadable stat costs only the usage; everything failing gives integer zeros, one line
  // per section, and is served like any snapshot.
  root_.write("/proc/stat", "cpu  1 2\n");
  timeutil::advance(10);
  auto usage_lost = sampler.get_system_stats_fast();
  EXPECT_EQ(pyjson::dumps((*usage_lost)["cpu"]),
            R"({"usage": 0.0, "frequency_mhz": 0, "cores": 4})");
  EXPECT_EQ(count(log_text(), "Fast CPU read failed: "), 1u);

  SystemStatsSampler broken({root_.path("/nothing"), root_.path("/nothing"), [] { return 0L; }});
  auto zeros = broken.get_system_stats_fast();
  EXPECT_EQ(pyjson::dumps(*zeros),
            R"({"success": true, "cpu": {"usage": 0, "frequency_mhz": 0, "cores": 0}, )"
            R"("ram": {"total_mb": 0, "used_mb": 0, "percentage": 0}, )"
            R"("swap": {"total_mb": 0, "used_mb": 0, "percentage": 0}, )"
            R"("disk": {"total_gb": 0, "used_gb": 0, "percentage": 0}})");
  for (const char* prefix :
       {"CPU stats failed: ", "RAM stats failed: ", "Swap stats failed: ", "Disk stats failed: "})
    EXPECT_EQ(count(log_text(), prefix), 1u) << prefix;
  EXPECT_EQ(broken.get_system_stats_fast(), zeros);  // stored for its 3 seconds
  EXPECT_EQ(count(log_text(), "RAM stats failed: "), 1u);
}

TEST_F(SystemStatsTest, ThisMachine) {
  timeutil::use_system_clock();
  SystemStatsSampler sampler;
  auto stats = sampler.get_system_stats_fast();
  EXPECT_GE((*stats)["cpu"]["cores"].get<int64_t>(), 1);
  EXPECT_GT((*stats)["ram"]["total_mb"].get<int64_t>(), 0);
  EXPECT_GT((*stats)["disk"]["total_gb"].get<int64_t>(), 0);
  const double disk = (*stats)["disk"]["percentage"].get<double>();
  EXPECT_GT(disk, 0);
  EXPECT_LE(disk, 100);
}

TEST_F(SystemStatsTest, HistoryKeepsTwoHoursOfEqualSeries) {
  int run = 0;
  bool fail = false;
  SystemStatsHistory history([&]() -> std::shared_ptr<const Json> {
    if (fail) throw std::runtime_error("no snapshot");
    ++run;
    Json snapshot = {{"success", true},
                     {"cpu", {{"usage", run == 1 ? 0.0 : 12.5}}},
                     {"swap", {{"percentage", 0}}},
                     {"disk", {{"percentage", static_cast<double>(run)}}}};
    return std::make_shared<const Json>(snapshot);
  });
  EXPECT_EQ(pyjson::dumps(history.reply()),
            R"({"success": true, "cpu": [], "ram": [], "swap": [], "disk": []})");
  history.collect();
  // A zero usage, a missing ram group and a zero swap all become the integer 0.
  EXPECT_EQ(pyjson::dumps(history.reply()),
            R"({"success": true, "cpu": [0], "ram": [0], "swap": [0], "disk": [1.0]})");
  for (int i = 1; i < 1440; ++i) history.collect();
  Json full = history.reply();
  for (const char* series : {"cpu", "ram", "swap", "disk"}) EXPECT_EQ(full[series].size(), 1440u);
  EXPECT_EQ(full["disk"].front(), 1.0);
  history.collect();  // the 1441st drops the oldest
  Json moved = history.reply();
  EXPECT_EQ(moved["disk"].size(), 1440u);
  EXPECT_EQ(moved["disk"].front(), 2.0);
  EXPECT_EQ(moved["disk"].back(), 1441.0);
  EXPECT_EQ(moved["cpu"].front(), 12.5);

  fail = true;
  history.collect();
  EXPECT_EQ(history.reply(), moved);
  EXPECT_EQ(count(log_text(), "System stats history collection failed: no snapshot"), 1u);
}

}  // namespace
}  // namespace system_stats_test
}  // namespace tarvo::maintenance
