// The desktop in the whole firmware in virtual time, with test applications
// in the loader's tables: the co-processor's slide switch, requests through
// desktop_replace_current_app, the fade and the mask animation as the front
// display's model shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "board/host_board.h"
#include "board/led_matrix_model.h"
#include "desktop/desktop.h"
#include "desktop_apps.h"
#include "firmware_child.h"
#include "kova/core/record.h"
#include "run_command.h"

namespace {

const std::string kAll(kLedMatrixWidth, 'a');
const std::string kBlack(kLedMatrixWidth, 'b');

// The top row of the front display: 'b' dark, 'a' lit as the application's
// colour is, '?' anything else.
std::string front_row(const std::string& app) {
  const DesktopAppColor c = desktop_app_color(app);
  const std::vector<uint8_t> image = led_matrix_model_image(host_board_front_display());
  std::string out;
  for (int x = 0; x < kLedMatrixWidth; ++x) {
    const uint8_t* p = &image[size_t(x) * 3];
    if (p[0] == 0 && p[1] == 0 && p[2] == 0) {
      out += 'b';
    } else if ((p[0] != 0) == (c.b != 0) && (p[1] != 0) == (c.g != 0) && (p[2] != 0) == (c.r != 0)) {
      out += 'a';
    } else {
      out += '?';
    }
  }
  return out;
}

// A row caught while the LED drivers take a frame shows the same mix of the
// old and the new frame in each third of the matrix; no mask frame does.
bool half_taken(const std::string& r) {
  const size_t third = r.size() / 3;
  if (r.find_first_not_of(r[0]) == std::string::npos) return false;
  for (size_t x = third; x < r.size(); ++x) {
    if (r[x] != r[x % third]) return false;
  }
  return true;
}

bool wait_running(const std::string& app, uint64_t max_ms = 3000) {
  return firmware_run_until([&] { return desktop_apps_running() == app; }, max_ms);
}

// The rows seen every 4 ms for `ms`, without repeats.
std::vector<std::string> watch(const std::string& app, uint64_t ms) {
  std::vector<std::string> seen;
  for (uint64_t t = 0; t < ms; t += 4) {
    std::string r = front_row(app);
    if (seen.empty() || seen.back() != r) seen.push_back(r);
    kernel_run_for(4);
  }
  return seen;
}

const TessandInternalOnStartHook kHooks[] = {desktop_apps_write_mask};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "desktop-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
    if (HasFatalFailure()) return;
    // A first boot puts the mask animation on the card; the desktop loads it
    // when it starts, so the boots of the tests find it.
    run_firmware_child(dir_, desktop_apps_tables(kHooks, 1), [] {
      EXPECT_TRUE(firmware_run_until([] { return desktop_apps_probe().mask_written.load(); }, 5000));
    });
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  // One boot with the test's applications; the switch stands at Tavo.
  void run(const std::function<void()>& body) {
    run_firmware_child(dir_, desktop_apps_tables(nullptr, 0), [&] {
      if (!wait_running("tavo")) {
        ADD_FAILURE() << "tavo never started\n" << firmware_log();
        return;
      }
      kernel_run_for(300);
      body();
      if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", firmware_log().c_str());
    });
  }
  std::string dir_;
};

TEST_F(DesktopTest, AtBootThePowerOnScreenEndsAndTheSwitchsApplicationStartsWithoutAFade) {
  run([] {
    EXPECT_EQ(desktop_apps_started(), (std::vector<std::string>{"power_on", "tavo"}));
    EXPECT_EQ(front_row("tavo"), kAll);
    EXPECT_EQ(desktop_apps_probe().about_to_exit, 0);
    EXPECT_EQ(firmware_log().find("Switch interaction started"), std::string::npos);
  });
}

TEST_F(DesktopTest, SlidingThroughThreePositionsStartsOnlyTheLastAfterTheSwitchRests) {
  run([] {
    const uint64_t first = firmware_now_ms();
    for (int position : {1, 2, 3, 4}) {
      ASSERT_TRUE(host_coprocessor_switch(position));
      kernel_run_for(20);
    }
    // The fade (100 ms from the first move) has covered the screen before
    // the switch has rested.
    kernel_run_for(50);
    EXPECT_EQ(front_row("tavo"), kBlack);
    ASSERT_TRUE(wait_running("settings"));
    const uint64_t started = desktop_apps_probe().last_start_ms;
    // The switch rested 100 ms after its last move (first + 60).
    EXPECT_GE(started, first + 60 + 100);
    EXPECT_LE(started, first + 60 + 100 + 40);
    EXPECT_EQ(desktop_apps_started(), (std::vector<std::string>{"power_on", "tavo", "settings"}));
    EXPECT_EQ(desktop_apps_probe().about_to_exit, 1);
    EXPECT_EQ(desktop_apps_probe().exits, 1);
  });
}

// Down (to a higher position) plays frames 0 to 9, which uncover from the
// right; Up plays 10 to 19, from the left; Off plays none.
TEST_F(DesktopTest, TheMaskUncoversTheScreenInTheSwitchsDirectionAndNotAtOff) {
  run([] {
    struct Case {
      int position;
      const char* app;
      char covered_side;  // 'l' left, 'r' right, 0 none
    };
    for (const Case& c : {Case{1, "custom", 'l'}, Case{0, "tavo", 'r'}, Case{2, "soft_off", 0}}) {
      ASSERT_TRUE(host_coprocessor_switch(c.position));
      ASSERT_TRUE(wait_running(c.app)) << c.app;
      std::vector<std::string> rows = watch(c.app, 300);
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back(), kAll) << c.app;
      int partial = 0;
      for (const std::string& r : rows) {
        if (r == kAll || r == kBlack || r.find('?') != std::string::npos || half_taken(r)) continue;
        ++partial;
        // The covered side is dark, the other shows the application (rows
        // caught while the LED drivers take a frame may mix two frames).
        const auto half = static_cast<std::string::difference_type>(r.size() / 2);
        const auto dark_left = std::count(r.begin(), r.begin() + half, 'b');
        const auto dark_right = std::count(r.begin() + half, r.end(), 'b');
        if (c.covered_side == 'l') {
          EXPECT_GT(dark_left, dark_right) << r << " " << c.app;
        } else {
          EXPECT_GT(dark_right, dark_left) << r << " " << c.app;
        }
      }
      if (c.covered_side != 0) {
        EXPECT_GE(partial, 3) << c.app;
      } else {
        EXPECT_EQ(partial, 0) << c.app;
      }
      kernel_run_for(200);
    }
  });
}

TEST_F(DesktopTest, OfFourRequestsAtOnceTheFourthIsRefusedAndOnlyTheThirdRuns) {
  run([] {
    // The controller runs while no task does: all four are made before the
    // desktop's thread gets to run.
    auto* desktop = static_cast<Desktop*>(kova_record_open(RECORD_DESKTOP));
    EXPECT_TRUE(desktop_replace_current_app(desktop, "custom", nullptr));
    EXPECT_TRUE(desktop_replace_current_app(desktop, "apps_menu", nullptr));
    EXPECT_TRUE(desktop_replace_current_app(desktop, "settings", "first arg"));
    EXPECT_FALSE(desktop_replace_current_app(desktop, "soft_off", nullptr));
    ASSERT_TRUE(wait_running("settings"));
    kernel_run_for(300);
    EXPECT_EQ(desktop_apps_started(), (std::vector<std::string>{"power_on", "tavo", "settings"}));
    EXPECT_EQ(desktop_apps_probe().last_args, "first arg");
  });
}

TEST_F(DesktopTest, AnUnknownNameEndsOnTheMessageScreenWithTheLoadersText) {
  run([] {
    auto* desktop = static_cast<Desktop*>(kova_record_open(RECORD_DESKTOP));
    EXPECT_TRUE(desktop_replace_current_app(desktop, "nothing", nullptr));
    ASSERT_TRUE(wait_running("message"));
    EXPECT_EQ(desktop_apps_probe().last_args, "Application \"nothing\" not found");
  });
}

TEST_F(DesktopTest, WhilePinnedTheSwitchChangesNothing) {
  run([] {
    auto* desktop = static_cast<Desktop*>(kova_record_open(RECORD_DESKTOP));
    desktop_pin_current_app(desktop, true);
    ASSERT_TRUE(host_coprocessor_switch(3));
    kernel_run_for(500);
    EXPECT_EQ(desktop_apps_started(), (std::vector<std::string>{"power_on", "tavo"}));
    EXPECT_EQ(front_row("tavo"), kAll);
    desktop_pin_current_app(desktop, false);
    // Unpinned, requests and the switch change the application again.
    EXPECT_TRUE(desktop_replace_current_app(desktop, "custom", nullptr));
    ASSERT_TRUE(wait_running("custom"));
    ASSERT_TRUE(host_coprocessor_switch(4));
    ASSERT_TRUE(wait_running("settings"));
  });
}

}  // namespace
