// The power-on screen in tavobar-sim, boot after boot on one data folder:
// the first-boot welcome waits for Start and leaves its marker, so the next
// boot goes straight to the switch position's application; a long Back or
// 15 minutes power the device off (refused while USB is connected, and then
// the welcome comes again); a request for another application during the
// welcome replaces it (the loader's Exit) without the marker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "log_line.h"
#include "run_command.h"

namespace {

constexpr const char* kNoPorts = " --http-port 0 --console-port 0 --iperf-port 0";
const std::string kLoader = log_line('I', "Loader");
const std::string kMarker = "/ext/apps_data/power_on/done.txt";

class PowerOnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "power-on-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
    std::filesystem::remove(dir_ + ".in");
    std::filesystem::remove(dir_ + ".console");
  }
  // One boot in virtual time: `input` as the keys' script, `console` as the
  // console's. The log (standard error) and the console come back together.
  CommandResult boot(uint64_t run_for_ms, const std::string& input = "", const std::string& console = "",
                     const std::string& options = "") {
    std::string command = std::string(TAVOBAR_SIM) + " --data " + dir_ + " --virtual-time --no-view --run-for " +
                          std::to_string(run_for_ms) + kNoPorts + " " + options;
    if (!input.empty()) {
      std::ofstream(dir_ + ".in") << input;
      command += " --input " + dir_ + ".in";
    }
    if (!console.empty()) {
      std::ofstream(dir_ + ".console") << console;
      command += " --console stdio < " + dir_ + ".console";
    } else {
      command += " < /dev/null";
    }
    return run_command(command + " 2>&1", false);
  }
  // Whether the marker is on the card, asked through the console.
  bool marker_exists() {
    CommandResult r = boot(600, "", "@500 storage stat " + kMarker + "\n");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output.find("File, size: 0b") != std::string::npos;
  }
  std::string dir_;
};

// The device time of the log line holding `text` (the first after `from`),
// or -1.
long tick_of(const std::string& log, const std::string& text, size_t from = 0) {
  size_t at = log.find(text, from);
  if (at == std::string::npos) return -1;
  size_t line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  return std::strtol(log.c_str() + line, nullptr, 10);
}

TEST_F(PowerOnTest, TheWelcomeWaitsForStartAndItsMarkerSkipsItAtTheNextBoot) {
  // Keys other than Start do nothing; Short Start comes with the release.
  CommandResult first = boot(4000,
                             "@1500 ok click\n@1800 back click\n@2100 up click\n@2400 down click\n"
                             "@3000 start click\n",
                             "", "--log-level debug");
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_GE(tick_of(first.output, kLoader + "Starting Power On\r\n"), 0) << first.output;
  EXPECT_GE(tick_of(first.output, kLoader + "App returned: 0\r\n"), 3100) << first.output;
  EXPECT_NE(first.output.find("Starting application 'tavo' with no args"), std::string::npos);
  EXPECT_EQ(first.output.find("Failed to create file"), std::string::npos);
  EXPECT_TRUE(marker_exists());

  // The next boot: the screen ends at once and the switch's application follows.
  CommandResult second = boot(1500, "@1000 start click\n", "", "--log-level debug");
  ASSERT_EQ(second.status, 0) << second.output;
  const long started = tick_of(second.output, kLoader + "Starting Power On\r\n");
  const long returned = tick_of(second.output, kLoader + "App returned: 0\r\n");
  ASSERT_GE(started, 0) << second.output;
  EXPECT_GE(returned, started);
  EXPECT_LE(returned, started + 200) << second.output;
  EXPECT_GT(tick_of(second.output, "Starting application 'tavo' with no args", second.output.find("App returned")),
            returned);
}

// Before the mend the desktop stopped the system here: the screen had no
// answer to the loader's Exit ("Update app to support signals").
TEST_F(PowerOnTest, AnApplicationAskedForDuringTheWelcomeReplacesItWithoutTheMarker) {
  CommandResult run = boot(2500, "", "@1000 loader open clock\n");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("[CRASH]"), std::string::npos) << run.output;
  const long returned = tick_of(run.output, kLoader + "App returned: 0\r\n");
  EXPECT_GE(returned, 1000) << run.output;
  EXPECT_GT(tick_of(run.output, kLoader + "Starting Clock\r\n"), returned) << run.output;
  EXPECT_FALSE(marker_exists());
  // So the welcome shows again.
  CommandResult again = boot(3000);
  EXPECT_EQ(tick_of(again.output, kLoader + "App returned"), -1) << again.output;
}

// A long Back powers off on the battery; with USB connected the power
// service refuses, and the screen ends without the marker.
TEST_F(PowerOnTest, ALongBackPowersOffUnlessUsbIsConnected) {
  const std::string hold = "@1500 back press\n@3000 back release\n";
  CommandResult on_battery = boot(5000, hold, "", "--no-usb");
  EXPECT_EQ(on_battery.status, 4) << on_battery.output;  // powered off
  EXPECT_EQ(tick_of(on_battery.output, kLoader + "App returned"), -1) << on_battery.output;

  CommandResult on_usb = boot(5000, hold);
  ASSERT_EQ(on_usb.status, 0) << on_usb.output;
  EXPECT_GE(tick_of(on_usb.output, kLoader + "App returned: 0\r\n"), 1500) << on_usb.output;
  EXPECT_FALSE(marker_exists());
}

// What a user does on a new device: the welcome, then the switch's Tavo,
// Status, Off and Apps positions, and the menu's clock.
TEST_F(PowerOnTest, AfterTheWelcomeEveryScreenOpensFromTheSwitchOrTheMenu) {
  CommandResult run = boot(9000,
                           "@1000 start click\n@1500 switch 1\n@2000 switch 2\n@3000 switch 3\n"
                           "@5000 ok click\n@6000 ok click\n@7500 back click\n");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("not found"), std::string::npos) << run.output;
  size_t at = 0;
  for (const char* name : {"Power On", "Tavo", "Custom", "Software Power Off", "AppsMenu", "Clock", "AppsMenu"}) {
    at = run.output.find(kLoader + "Starting " + name + "\r\n", at);
    ASSERT_NE(at, std::string::npos) << name << "\n" << run.output;
    ++at;
  }
  EXPECT_EQ(run.output.find("[CRASH]"), std::string::npos);
}

// Power-off logs nothing: the run's end tells when it came.
TEST_F(PowerOnTest, FifteenMinutesWithoutStartPowerOff) {
  CommandResult before = boot(899'500, "", "", "--no-usb");
  EXPECT_EQ(before.status, 0) << "off before 15 minutes";
  CommandResult after = boot(900'500, "", "", "--no-usb");
  EXPECT_EQ(after.status, 4) << "not off after 15 minutes";
}

}  // namespace
