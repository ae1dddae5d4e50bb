// The custom status in the whole firmware, as a person uses it: the slide
// switch at position 1, keys through the co-processor model, the status
// lights and the Matter switch as the co-processor sees them, both
// displays compared with golden frames. The card is the simulator's new
// card, with its generated assets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "custom/custom.h"
#include "firmware_applications_t52/applications.h"
#include "gfx_test_support.h"
#include "log_line.h"
#include "tavo_session.h"

namespace {

using namespace tavo_session;

int32_t power_on_done(void*) { return 0; }

constexpr TessandInternalApplication kSystemRows[] = {
    {power_on_done, "PowerOn", "power_on", 8192, TessandInternalApplicationFlagDefault},
};
constexpr TessandInternalApplication kAppRows[] = {
    {tavo_app, "Tavo", "tavo", 4096, TessandInternalApplicationFlagDefault},
    {custom_app, "Custom", "custom", 4096, TessandInternalApplicationFlagDefault},
};
constexpr LoaderAppTable kAppTables[] = {{kSystemRows, 1}, {kAppRows, 2}};
const LoaderTables kCustomTables{kAppTables, 2, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT, ""};

void expect_front(const std::string& name) {
  gfx_test::TestDisplay d;
  d.w = 72;
  d.h = 16;
  d.cf = LV_COLOR_FORMAT_RGB888;
  d.frame = front_frame();
  gfx_test::expect_golden(name, d);
}
void expect_back(const std::string& name) {
  gfx_test::TestDisplay d;
  d.w = 160;
  d.h = 80;
  d.cf = LV_COLOR_FORMAT_L8;
  d.frame = back_frame();
  // The status bar's column (the battery's charge moves) is its own tests'.
  for (int y = 0; y < 80; ++y) std::fill_n(d.frame.begin() + y * 160 + 148, 12, 0);
  gfx_test::expect_golden(name, d);
}

class CustomAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "custom-app-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  // Boots, moves the switch to the custom status and waits for its start
  // screen.
  void run(const std::function<void()>& body) {
    run_firmware_child(dir_, &kCustomTables, [&] {
      ASSERT_TRUE(run_until_logged("Starting Tavo", 30'000));
      kernel_run_for(1000);
      EXPECT_TRUE(host_coprocessor_switch(1));
      ASSERT_TRUE(run_until_logged("Starting Custom", 10'000)) << firmware_log();
      // The desktop's uncovering and the start screen's fade, counted from
      // the start, so that the sign's pulse is caught at one point.
      run_to(logged_tick("Starting Custom"), 1600);
      body();
    });
  }
  std::string dir_;
};

TEST_F(CustomAppTest, StartShowsTheKeepOutSignWithLightsAndSwitchOnAndBackEndsIt) {
  run([] {
    EXPECT_EQ(lights_preset(), HostLightsPresetOff);
    EXPECT_FALSE(matter_on());
    expect_back("custom_start_back");
    click(HostCoprocessorButtonOk, 2000);  // the Select transition's 1.1 s and the sign's first pass
    EXPECT_EQ(lights_preset(), HostLightsPresetStaticColor);
    EXPECT_EQ(lights(), kWorkLights);
    EXPECT_TRUE(matter_on());
    expect_front("custom_status_front");
    expect_back("custom_status_back");
    click(HostCoprocessorButtonBack, 1000);
    EXPECT_EQ(lights_preset(), HostLightsPresetOff);
    EXPECT_FALSE(matter_on());
    expect_back("custom_start_back");
  });
}

// Error lines of everything but the cloud link, which has no broker to
// reach here and says so in its own lines.
std::string app_errors(const std::string& log) {
  std::string out;
  size_t at = 0;
  while ((at = log.find("[E][", at)) != std::string::npos) {
    const size_t end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    if (line.rfind("[E][MqttClient]", 0) != 0 && line.rfind("[E][Mongoose]", 0) != 0) out += line + "\n";
    at = end;
  }
  return out;
}

TEST_F(CustomAppTest, NoKeyButBackActsOnTheStatusScreen) {
  run([] {
    click(HostCoprocessorButtonOk, 2000);
    // The card's "ACTIVE" header: the mirror of the front below it moves.
    auto header = [] {
      std::vector<uint8_t> b = back_frame();
      return std::vector<uint8_t>(b.begin(), b.begin() + 160 * 9);
    };
    const std::vector<uint8_t> before = header();
    ASSERT_NE(std::count(before.begin(), before.end(), 0), 160 * 9);
    size_t from = firmware_log().size();
    click(HostCoprocessorButtonOk);
    click(HostCoprocessorButtonStart);
    encoder(1);
    encoder(-2);
    EXPECT_TRUE(host_coprocessor_button(HostCoprocessorButtonOk, true));
    kernel_run_for(1500);  // a long press
    EXPECT_TRUE(host_coprocessor_button(HostCoprocessorButtonOk, false));
    kernel_run_for(500);
    EXPECT_EQ(lights(), kWorkLights);
    EXPECT_TRUE(matter_on());
    EXPECT_EQ(header(), before);
    EXPECT_EQ(app_errors(firmware_log().substr(from)), "");
    click(HostCoprocessorButtonBack, 1000);
    EXPECT_FALSE(matter_on());
    expect_back("custom_start_back");
  });
}

// The desktop ends the application for another switch position (Off,
// whose screen this build lacks): the application's own teardown turns the
// lights and the Matter switch off.
TEST_F(CustomAppTest, MovingTheSwitchAwayEndsTheStatusWithLightsAndSwitchOff) {
  run([] {
    click(HostCoprocessorButtonOk, 2000);
    ASSERT_TRUE(matter_on());
    size_t from = firmware_log().size();
    EXPECT_TRUE(host_coprocessor_switch(2));  // Off: nothing else starts in this build
    ASSERT_TRUE(run_until_logged(log_line('I', "Loader", "Application stopped"), 10'000, from))
        << firmware_log().substr(from);
    kernel_run_for(500);
    EXPECT_EQ(lights_preset(), HostLightsPresetOff);
    EXPECT_FALSE(matter_on());
    EXPECT_EQ(firmware_log().find("[CRASH]", from), std::string::npos);
  });
}

TEST_F(CustomAppTest, SetupThenOkShowsThePlaceholderAndTwoBacksReturn) {
  run([] {
    encoder(1, 1000);  // the menu moves on to SETUP
    click(HostCoprocessorButtonOk);
    expect_back("custom_setup_back");
    click(HostCoprocessorButtonOk);
    expect_front("custom_theme_front");
    expect_back("custom_theme_back");
    click(HostCoprocessorButtonBack);
    expect_back("custom_setup_back");
    click(HostCoprocessorButtonBack, 1000);
    EXPECT_EQ(lights_preset(), HostLightsPresetOff);
    expect_back("custom_start_back");  // the start screen, built anew with START chosen
  });
}

}  // namespace
