// The whole firmware on the simulator: the status bar runs at every boot,
// in both time modes; on a card without its icons (a new card comes with
// them; here they are taken off), it logs each missing one and goes on. On
// a new data folder it never looks before the card's setup wrote them.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "firmware_child.h"
#include "log_line.h"
#include "run_command.h"

namespace {

class StatusBarFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "status-bar-firmware-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(StatusBarFirmwareTest, TheStatusBarRunsAtEveryBootWithoutItsIcons) {
  std::string removes;
  for (const char* icon : {"ble_6x8", "wifi_8x8", "sound_on_8x8", "sound_off_8x8", "usb_8x12", "battery_8x18",
                           "battery_charging_4x7", "battery_error_2x9"}) {
    removes += std::string("storage remove /ext/apps_assets/status_bar/images/") + icon + ".bin\\n";
  }
  CommandResult removed = run_command("printf '" + removes + "' | " + std::string(TAVOBAR_SIM) + " --data " + dir_ +
                                          " --virtual-time --console stdio --no-view 2>&1",
                                      false);
  ASSERT_EQ(removed.status, 0) << removed.output;
  ASSERT_EQ(removed.output.find("Storage error"), std::string::npos) << removed.output;
  for (bool virtual_time : {true, false}) {
    const char* mode = virtual_time ? "--virtual-time --run-for 4000" : "--run-for 5000";
    CommandResult run = run_command("printf '@3500 top\\n' | " + std::string(TAVOBAR_SIM) + " --data " + dir_ + " " +
                                        mode + " --console stdio --log-level warn 2>&1",
                                    false);
    EXPECT_EQ(run.status, 0) << mode << "\n" << run.output;
    // Its row in "top": the application id, the thread, any state, priority 16.
    EXPECT_TRUE(std::regex_search(run.output, std::regex("status_bar +StatusBarSrv +[A-Za-z]+ +16 "))) << mode << "\n"
                                                                                                       << run.output;
    if (!virtual_time) continue;  // in clock time the bar may still wait for the GUI at the "top"
    EXPECT_NE(
        run.output.find(log_line('W', "StatusBar", "No icon /ext/apps_assets/status_bar/images/battery_8x18.bin")),
        std::string::npos)
        << mode;
  }
}

// The back display's snapshot as grey pixels (160 x 80), empty when unreadable.
std::vector<uint8_t> back_frame(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint8_t> grey;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return grey;
  image.format = PNG_FORMAT_GRAY;
  grey.resize(PNG_IMAGE_SIZE(image));
  if (image.width != 160 || image.height != 80 || !png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) {
    grey.clear();
  }
  png_image_free(&image);
  return grey;
}

// The first start of a new folder sets its card up in a boot of its own,
// with every service running; the bar once loaded its icons there before
// the setup had written them and logged each as missing.
TEST(StatusBarFirstBootTest, ANewFolderShowsTheIconsAndNeverMissesThem) {
  const std::string dir = ::testing::TempDir() + "status-bar-first-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "-snap");
  CommandResult run = run_command(std::string(TAVOBAR_SIM) + " --data " + dir + " --snapshot " + dir +
                                      "-snap --virtual-time --run-for 1500 --no-view --http-port 0"
                                      " --console-port 0 --iperf-port 0 </dev/null 2>&1",
                                  false);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("No icon"), std::string::npos) << run.output;
  std::string last;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "-snap")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("back-", 0) == 0 && name > std::filesystem::path(last).filename().string()) last = entry.path();
  }
  ASSERT_FALSE(last.empty()) << "no back frame";
  const std::vector<uint8_t> frame = back_frame(last);
  ASSERT_FALSE(frame.empty()) << last;
  // The icons above the battery (Bluetooth, Wi-Fi, sound, USB) light the
  // column's upper half; without them only the battery's fill is lit.
  int lit = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 148; x < 160; ++x) lit += frame[size_t(y * 160 + x)] > 128;
  EXPECT_GE(lit, 40) << last;
  if (!HasFailure()) {
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(dir + "-snap");
  }
}

}  // namespace
