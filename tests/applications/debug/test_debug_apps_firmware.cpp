// The debug applications in the whole firmware in virtual time, each opened
// from Settings > Debug apps and left with Back: what they show (golden
// screens in golden/, TAVO_UPDATE_GOLDEN=1 writes them anew), what their
// keys do, what they log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <span>
#include <string>

#include "chip/bh1730_model.h"
#include "chip/ns4168_model.h"
#include "debug_firmware.h"

using namespace debug_firmware;

namespace {

// The largest sample the amplifier played since the last clear.
std::atomic<int> g_loudest{0};
void amplifier_sink(std::span<const int16_t> samples, uint32_t, void*) {
  for (int16_t s : samples) g_loudest.store(std::max(g_loudest.load(), std::abs(int(s))));
}
void listen() { ns4168_model_set_sink(host_board_amplifier(), amplifier_sink, nullptr); }

// 50 ms at one level.
std::string tone(int16_t level) {
  std::string samples;
  for (int i = 0; i < 2205; ++i) {
    samples.push_back(char(level & 0xFF));
    samples.push_back(char(level >> 8));
  }
  return samples;
}

bool blank(const std::string& screen) { return screen.find_first_not_of("0\n") == std::string::npos; }

using DebugAppsTest = DebugFirmwareTest;

}  // namespace

// The version record on both displays; the back one scrolls with the
// encoder (the text is taller than the panel); Back leaves.
TEST_F(DebugAppsTest, AboutShowsTheVersionAndScrollsUntilBack) {
  run([] {
    const size_t at = open_debug_app("About");
    if (HasFatalFailure()) return;
    EXPECT_FALSE(blank(firmware_front_text()));
    const std::string back = firmware_back_text();
    EXPECT_FALSE(blank(back));
    turn(+1);
    turn(+1);
    EXPECT_NE(firmware_back_text(), back) << "the back window did not scroll";
    click(HostCoprocessorButtonOk);
    EXPECT_FALSE(firmware_logged(kLoader + "App returned", at));
    click(HostCoprocessorButtonBack);
    EXPECT_TRUE(ended(at));
  });
}

// "Hello There" on both displays; Start plays the test sound; Back leaves.
TEST_F(DebugAppsTest, DummyGreetsPlaysItsSoundOnStartAndEndsOnBack) {
  g_files = {{"/ext/audio/test.snd", tone(12000)}};
  run([] {
    listen();
    const size_t at = open_debug_app("Dummy");
    if (HasFatalFailure()) return;
    expect_screens_golden(GOLDEN_DIR, "dummy");
    g_loudest = 0;
    click(HostCoprocessorButtonStart);
    EXPECT_GT(g_loudest.load(), 0) << "Start played nothing";
    click(HostCoprocessorButtonBack);
    EXPECT_TRUE(ended(at));
  });
}

// A good file plays on the front ("Running animation"); a malformed one is
// reported, and Back still leaves.
TEST_F(DebugAppsTest, AnimationPlayerPlaysTheTestFileOrSaysItFailed) {
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"animation-running", tavo_assets::anim_file(4, 10, 72, 16, {0xFF0000, 0x0000FF})},
      {"animation-failed", "not an animation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_files = {{"/ext/animations/test.anim", c.file}};
    run([&] {
      const size_t at = open_debug_app("AnimationPlayer");
      if (HasFatalFailure()) return;
      const bool good = std::string(c.name) == "animation-running";
      EXPECT_EQ(firmware_logged("Failed to load animation", at), !good);
      if (good) {
        const std::string front = firmware_front_text();
        kernel_run_for(100);
        EXPECT_NE(firmware_front_text(), front) << "the animation does not move";
      }
      ASSERT_TRUE(firmware_run_until_screens_still(50, 1000, firmware_back_text));
      expect_text_golden(c.name, firmware_back_text());
      click(HostCoprocessorButtonBack);
      EXPECT_TRUE(ended(at));
    });
    SetUp();
  }
}

// The sensor's figures under a room of 200 lux; Long Back stays, Short Back
// leaves.
TEST_F(DebugAppsTest, LightSensorTestShowsTheSensorsFiguresUntilShortBack) {
  run([] {
    bh1730_model_set_lux(host_board_light_sensor(), 200);
    const size_t at = open_debug_app("LightSensorTest");
    if (HasFatalFailure()) return;
    kernel_run_for(6000);  // the service's window has filled with the room
    expect_screens_golden(GOLDEN_DIR, "light-sensor-200lux");
    const std::string before = firmware_back_text();
    bh1730_model_set_lux(host_board_light_sensor(), 2000);
    kernel_run_for(1500);
    EXPECT_NE(firmware_back_text(), before);
    hold(HostCoprocessorButtonBack);
    EXPECT_FALSE(firmware_logged(kLoader + "App returned", at));
    click(HostCoprocessorButtonBack);
    EXPECT_TRUE(ended(at));
  });
}
