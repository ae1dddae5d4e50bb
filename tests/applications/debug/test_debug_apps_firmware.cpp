// The debug applications in the whole firmware in virtual time, each opened
// from Settings > Debug apps and left with Back: what they show (golden
// screens in golden/, TAVO_UPDATE_GOLDEN=1 writes them anew), what their
// keys do, what they log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "board/bh1730_model.h"
#include "board/led_matrix_model.h"
#include "board/ns4168_model.h"
#include "board/ssd1320_model.h"
#include "debug_firmware.h"
#include "log_line.h"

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

// One row of the back panel, all 160 columns, a grey level a hex digit.
std::string back_row(int y) {
  std::string row;
  for (int x = 0; x < kSsd1320PanelWidth; ++x) {
    row += "0123456789abcdef"[ssd1320_model_pixel(host_board_back_display(), x, y) & 15];
  }
  return row;
}

size_t distinct(const std::string& row) { return std::set<char>(row.begin(), row.end()).size(); }

// The drive of the brightest channel on the matrix.
uint32_t front_peak() {
  uint32_t peak = 0;
  for (int chip = 0; chip < kLedChips; ++chip) {
    for (int line = 0; line < kLedScanLines; ++line) {
      for (int channel = 0; channel < kLedChannels; ++channel) {
        peak = std::max<uint32_t>(peak, led_matrix_model_grey(host_board_front_display(), chip, line, channel));
      }
    }
  }
  return peak;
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

// Each key plays the sound chosen in its selector; only names ending in
// ".snd" are listed (a.snd.snd as "a.snd", not tone.snd.bak nor x.sndfoo);
// a missing folder offers "No data" and plays nothing; held Back leaves.
TEST_F(DebugAppsTest, SoundPlaysEachKeysChosenFileAndListsOnlySndFiles) {
  g_files = {{"/ext/sound/START/beep.snd", tone(10000)},
             {"/ext/sound/START/tone.snd.bak", tone(3000)},
             {"/ext/sound/BACK/a.snd.snd", tone(8000)},
             {"/ext/sound/BACK/x.sndfoo", tone(3000)}};
  run([] {
    listen();
    const size_t at = open_debug_app("Sound");
    if (HasFatalFailure()) return;
    expect_screens_golden(GOLDEN_DIR, "sound");
    struct Case {
      HostCoprocessorButton key;
      int loudest;
    };
    for (const Case& c : {Case{HostCoprocessorButtonStart, 10000}, Case{HostCoprocessorButtonBack, 8000},
                          Case{HostCoprocessorButtonOk, 0}}) {
      SCOPED_TRACE(int(c.key));
      g_loudest = 0;
      click(c.key);
      EXPECT_EQ(g_loudest.load(), c.loudest);
    }
    EXPECT_FALSE(firmware_logged(kLoader + "App returned", at));
    hold(HostCoprocessorButtonBack);
    EXPECT_TRUE(ended(at));
  });
}

// No screen: the card's speeds in 16 lines, the data read back unchanged.
TEST_F(DebugAppsTest, StorageBenchmarkLogsSixteenSpeedLinesAndEnds) {
  run([] {
    const size_t at = open_debug_app("StorageBenchmark");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ended(at)) << "the benchmark did not end";
    const std::string log = firmware_log().substr(at);
    EXPECT_NE(log.find("SD card is alive"), std::string::npos);
    EXPECT_NE(log.find("Total files: "), std::string::npos);
    EXPECT_NE(log.find("Total directories: "), std::string::npos);
    for (const char* what : {"Write", "Read"}) {
      for (int blocks : {1, 2, 5, 10, 50, 64, 128, 256}) {
        const std::string line = std::string(what) + " " + std::to_string(blocks * 512) + " bytes took ";
        const size_t found = log.find(line);
        ASSERT_NE(found, std::string::npos) << line;
        EXPECT_NE(log.find(" KiB/s (", found), std::string::npos);
        EXPECT_EQ(log.find("inf KiB/s", found), std::string::npos);
      }
    }
    EXPECT_EQ(log.find("[E][StorageBenchmark]"), std::string::npos);  // no failure, no mismatch
  });
}

// Start steps through the 14 patterns back to Chess; the encoder through
// the colours both ways; a long Start switches the matrix off, and leaving
// switches it on again for the next application.
TEST_F(DebugAppsTest, FrontDisplayTestStepsPatternsAndColoursAndGivesTheMatrixBack) {
  run([] {
    const size_t at = open_debug_app("FrontDisplayTest");
    if (HasFatalFailure()) return;
    expect_screens_golden(GOLDEN_DIR, "front-test-chess-red");
    const std::string chess = firmware_screens();
    for (int i = 0; i < 14; ++i) click(HostCoprocessorButtonStart);
    kernel_run_for(300);
    EXPECT_EQ(firmware_screens(), chess) << "14 steps did not come back to Chess";
    struct Case {
      int delta;
      char lit;  // the front's digit: bit 0 blue, 1 green, 2 red
    };
    for (const Case& c : {Case{+1, '7'}, Case{-1, '4'}, Case{-1, '2'}, Case{+1, '4'}}) {
      turn(c.delta);
      const std::string front = firmware_front_text();
      EXPECT_NE(front.find(c.lit), std::string::npos) << c.delta;
      EXPECT_EQ(front.find_first_not_of(std::string("0\n") + c.lit), std::string::npos) << front;
    }
    // The last pattern, 50 % noise, changes with every redraw.
    for (int i = 0; i < 13; ++i) click(HostCoprocessorButtonOk);
    kernel_run_for(300);
    std::string noise = firmware_front_text();
    kernel_run_for(50);
    EXPECT_NE(firmware_front_text(), noise);
    hold(HostCoprocessorButtonStart);
    noise = firmware_front_text();
    kernel_run_for(300);
    EXPECT_EQ(firmware_front_text(), noise) << "the matrix still shows new frames";
    click(HostCoprocessorButtonBack);
    ASSERT_TRUE(ended(at));
    kernel_run_for(1500);
    const std::string settings = firmware_front_text();
    EXPECT_NE(settings, noise) << "the matrix stayed off";
  });
}

// The whole back panel at a grey level (100 % and Fill at the start); the
// encoder steps the level with wrap-around; Gradient H shows the bands from
// the level on; Tearing V keeps moving; Back leaves.
TEST_F(DebugAppsTest, BackDisplayTestDrawsItsPatternsAtTheChosenGreyLevel) {
  run([] {
    const size_t at = open_debug_app("BackDisplayTest");
    if (HasFatalFailure()) return;
    expect_screens_golden(GOLDEN_DIR, "back-test-fill-100");
    EXPECT_EQ(back_row(40), std::string(kSsd1320PanelWidth, 'f'));  // over the status bar too
    struct Case {
      int delta;
      char grey;
    };
    for (const Case& c : {Case{+1, '0'}, Case{-1, 'f'}, Case{-1, 'e'}, Case{+1, 'f'}}) {
      turn(c.delta);
      EXPECT_EQ(back_row(40), std::string(kSsd1320PanelWidth, c.grey)) << c.delta;
    }
    for (int i = 0; i < 3; ++i) click(HostCoprocessorButtonStart);  // Gradient H
    EXPECT_EQ(distinct(back_row(40)), 16u) << back_row(40);
    turn(+1);  // level index 15: only the black band
    EXPECT_EQ(back_row(40), std::string(kSsd1320PanelWidth, '0'));
    turn(-1);
    for (int i = 0; i < 8; ++i) click(HostCoprocessorButtonStart);  // Tearing V
    const std::string bar = back_row(40);
    kernel_run_for(100);
    EXPECT_NE(back_row(40), bar) << "the bar does not move";
    click(HostCoprocessorButtonBack);
    EXPECT_TRUE(ended(at));
  });
}

// Menu, Info with the figures, Ok for a white front at brightness 100,
// Back to the figures at the automatic brightness, Back to the menu, Back
// out.
TEST_F(DebugAppsTest, PowerTestWalksMenuInfoAndTheWhiteFront) {
  run([] {
    const size_t at = open_debug_app("Power");
    if (HasFatalFailure()) return;
    expect_screens_golden(GOLDEN_DIR, "power-menu");
    turn(+1);
    turn(+1);
    click(HostCoprocessorButtonOk);  // Info
    const std::string white = std::string(72, '7') + "\n";
    std::string all_white;
    for (int y = 0; y < 16; ++y) all_white += white;
    EXPECT_FALSE(blank(firmware_back_text()));
    EXPECT_FALSE(blank(firmware_front_text()));
    EXPECT_NE(firmware_front_text(), all_white);
    click(HostCoprocessorButtonOk);  // the white front
    EXPECT_EQ(firmware_front_text(), all_white);
    EXPECT_EQ(front_peak(), 65535u) << "not at brightness 100";
    click(HostCoprocessorButtonBack);
    EXPECT_NE(firmware_front_text(), all_white);
    EXPECT_LT(front_peak(), 65535u) << "the automatic brightness is not back";
    click(HostCoprocessorButtonBack);
    expect_screens_golden(GOLDEN_DIR, "power-menu");
    click(HostCoprocessorButtonBack);
    EXPECT_TRUE(ended(at));
  });
}

// Every kind of row; "Time" stepped to 65 minutes logs 1:05; a Short Back
// while editing only leaves editing, the next one leaves the application.
TEST_F(DebugAppsTest, GuiTestLogsEachChangeAndBackLeavesEditingFirst) {
  run([] {
    const size_t at = open_debug_app("Gui Test");
    if (HasFatalFailure()) return;
    expect_screens_golden(GOLDEN_DIR, "gui-test");
    click(HostCoprocessorButtonOk);  // edit "Mode"
    turn(+1);
    EXPECT_TRUE(firmware_logged(log_line('I', "GuiTest", "Mode set: Tx\r\n"), at));
    click(HostCoprocessorButtonBack);
    for (int i = 0; i < 4; ++i) turn(+1);  // "Time"
    click(HostCoprocessorButtonOk);
    for (int i = 0; i < 13; ++i) turn(+1, 100);
    kernel_run_for(300);
    EXPECT_TRUE(firmware_logged(log_line('I', "GuiTest", "Time set: 1:05\r\n"), at));
    click(HostCoprocessorButtonBack);
    EXPECT_FALSE(firmware_logged(kLoader + "App returned", at));
    click(HostCoprocessorButtonBack);
    EXPECT_TRUE(ended(at));
  });
}

// Five steps up and two down show Encoder 3; the switch's position is
// named and does not leave the application (the desktop is pinned); Short
// Back resets; a long Back ends it and the switch's application follows.
TEST_F(DebugAppsTest, InputTestCountsKeysEncoderAndSwitchUntilLongBack) {
  run([] {
    const size_t at = open_debug_app("Input Test");
    if (HasFatalFailure()) return;
    for (int i = 0; i < 5; ++i) turn(+1, 100);
    for (int i = 0; i < 2; ++i) turn(-1, 100);
    click(HostCoprocessorButtonOk);
    click(HostCoprocessorButtonStart);
    click(HostCoprocessorButtonStart);
    ASSERT_TRUE(host_coprocessor_switch(InputSwitchPositionApps));
    kernel_run_for(1000);
    expect_screens_golden(GOLDEN_DIR, "input-test-counted");
    EXPECT_FALSE(firmware_logged(kLoader + "App returned", at)) << "the switch changed the application";
    click(HostCoprocessorButtonBack);
    expect_screens_golden(GOLDEN_DIR, "input-test-reset");
    ASSERT_TRUE(host_coprocessor_switch(InputSwitchPositionSettings));
    kernel_run_for(1000);
    EXPECT_FALSE(firmware_logged(kLoader + "App returned", at));
    hold(HostCoprocessorButtonBack);
    EXPECT_TRUE(ended(at));
  });
}

// The new card's wave plays; each encoder step moves its "wave_offset"
// slot, and the back display shows the whole path.
TEST_F(DebugAppsTest, LottiePlayerShiftsTheDefaultWavesSlot) {
  run([] {
    const size_t at = open_debug_app("Lottie Player");
    if (HasFatalFailure()) return;
    expect_text_golden("lottie-playing", firmware_back_text());
    turn(+1);
    turn(+1);
    turn(-1);
    kernel_run_for(200);
    EXPECT_FALSE(firmware_logged("No slot named", at));
    EXPECT_FALSE(firmware_logged("Failed to override slot", at));
    click(HostCoprocessorButtonBack);
    EXPECT_TRUE(ended(at));
  });
}

// Without the default file the back display says so; an encoder step's
// slot change is refused and logged; Back still leaves.
TEST_F(DebugAppsTest, LottiePlayerReportsAFileItCannotLoadAndStillEndsOnBack) {
  // In place of the new card's own animation.
  g_files = {{"/ext/apps_assets/lottie_player/wave.json", "{\"v\": \"not an animation\""}};
  run([] {
    const size_t at = open_debug_app("Lottie Player");
    if (HasFatalFailure()) return;
    expect_text_golden("lottie-failed", firmware_back_text());
    turn(+1);
    EXPECT_TRUE(firmware_logged("Failed to override slot", at));
    click(HostCoprocessorButtonBack);
    EXPECT_TRUE(ended(at));
  });
}

namespace {

// Every debug application, except the two whose tests are their own: the
// Bluetooth test restarts the device when it ends (test_per_tests), and the
// input test pins the desktop, so the switch does not end it (above).
bool stopped_here(const std::string& name, OutsideStop how) {
  if (name == "Ble PER Test") return false;
  return !(name == "Input Test" && how == OutsideStop::Switch);
}

constexpr const char* kBenchmark = "StorageBenchmark";

class DebugAppsStopTest : public DebugFirmwareTest, public ::testing::WithParamInterface<OutsideStop> {};

}  // namespace

// Each debug application, half a second after its start (the benchmark is
// still writing, the HTTPS test still waiting for the measurement peer,
// which takes its packets and never answers), ends when stopped from
// outside, and Settings comes back; nothing halts the system.
TEST_P(DebugAppsStopTest, EveryDebugApplicationEndsWhenStoppedFromOutside) {
  const OutsideStop how = GetParam();
  join_at_boot();
  if (HasFatalFailure()) return;
  g_files = {{"/ext/apps_data/https_test/config.json", R"({"url": "https://10.0.2.50/"})"}};
  run(
      [how] {
        size_t at = open_debug_app("About");
        if (HasFatalFailure()) return;
        if (how == OutsideStop::LoaderKill) console_ready();
        ASSERT_TRUE(stop_from_outside(how, at));
        for (size_t i = 0; i < TESSAND_DEBUG_APPS_COUNT; ++i) {
          const std::string name = TESSAND_DEBUG_APPS[i].name;
          if (!stopped_here(name, how)) continue;
          SCOPED_TRACE(name);
          if (name == kBenchmark) {
            // No task waits while it runs, so the controller reaches the
            // device only after its end: the switch's report, timed on the
            // device's clock, comes 100 ms after the click's release; a
            // console line would come too late.
            if (how == OutsideStop::LoaderKill) continue;
            at = open_from_settings(
                name, [] {}, 0, [] { request_outside_stop(OutsideStop::Switch); });
            ASSERT_TRUE(stop_from_outside(how, at, true)) << "it did not end";
            EXPECT_FALSE(firmware_logged("Read 131072 bytes", at)) << "it did not stop early";
            continue;
          }
          at = open_from_settings(
              name, [] {}, 0);
          ASSERT_NE(at, std::string::npos);
          kernel_run_for(500);
          ASSERT_FALSE(firmware_logged(kLoader + "App returned", at)) << "it ended by itself";
          ASSERT_TRUE(stop_from_outside(how, at)) << "it did not end";
          ASSERT_FALSE(firmware_logged("[CRASH]", at));
          EXPECT_FALSE(firmware_logged("[E][HttpsTest]", at)) << "a stop is no failure";
        }
      },
      [how] {
        if (how == OutsideStop::LoaderKill) host_console_open(-1, -1, nullptr);
      });
}

INSTANTIATE_TEST_SUITE_P(Ways, DebugAppsStopTest, ::testing::Values(OutsideStop::Switch, OutsideStop::LoaderKill),
                         outside_stop_name);

// A burst of 40 encoder steps, reported at once, to each application with a
// queue of 16 events: where the steps come faster than it takes them (the
// Lottie player waits for the Lottie service at each), those past the
// queue's room are dropped; the application goes on and its Back still
// ends it.
TEST_F(DebugAppsTest, ABurstOfEncoderStepsIsDroppedPastTheQueuesRoom) {
  struct Case {
    const char* name;
    bool long_back;
  };
  const Case cases[] = {
      {"FrontDisplayTest", false},
      {"BackDisplayTest", false},
      {"Input Test", true},
      {"Lottie Player", false},
  };
  run([&] {
    size_t at = open_debug_app("About");
    if (HasFatalFailure()) return;
    click(HostCoprocessorButtonBack);
    ASSERT_TRUE(ended(at));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      at = open_from_settings(c.name);
      ASSERT_NE(at, std::string::npos);
      for (int i = 0; i < 40; ++i) ASSERT_TRUE(host_coprocessor_encoder(+1));
      kernel_run_for(1000);
      ASSERT_FALSE(firmware_logged("[CRASH]", at));
      ASSERT_FALSE(firmware_logged(kLoader + "App returned", at));
      if (c.long_back) {
        hold(HostCoprocessorButtonBack);
      } else {
        click(HostCoprocessorButtonBack);
      }
      ASSERT_TRUE(ended(at));
    }
  });
}

// The white front at brightness 100 is the test's own: the user's stored
// front brightness (55 %) is back on the card when the canvas is left with
// Back, and when the application is stopped from outside while it shows.
TEST_F(DebugAppsTest, PowerTestPutsTheUsersFrontBrightnessBack) {
  for (const bool by_back : {true, false}) {
    SCOPED_TRACE(by_back ? "Back" : "Switch");
    run(
        [by_back] {
          const auto stored = [] {
            return firmware_console_type_until("storage read /ext/apps_data/front_display/config.json\r", "\r\n>: ");
          };
          const size_t at = open_debug_app("Power", [&] {
            console_ready();
            firmware_console_type_until("display front brightness 55\r", "\r\n>: ");
            kernel_run_for(500);  // the service writes its file
            ASSERT_NE(stored().find("\"brightness\":\t55\n"), std::string::npos);
          });
          if (HasFatalFailure()) return;
          turn(+1);
          turn(+1);
          click(HostCoprocessorButtonOk);  // Info
          click(HostCoprocessorButtonOk);  // the white front
          EXPECT_EQ(front_peak(), 65535u) << "not at brightness 100";
          if (by_back) {
            click(HostCoprocessorButtonBack);
            click(HostCoprocessorButtonBack);
            click(HostCoprocessorButtonBack);
            ASSERT_TRUE(ended(at));
          } else {
            ASSERT_TRUE(stop_from_outside(OutsideStop::Switch, at));
          }
          kernel_run_for(500);
          EXPECT_NE(stored().find("\"brightness\":\t55\n"), std::string::npos) << "the setting was not put back";
        },
        [] { host_console_open(-1, -1, nullptr); });
    SetUp();
  }
}
