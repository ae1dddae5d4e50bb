// The focus timer in the whole firmware: its settings file at the first
// and later starts, and the screens, sounds, lights and Matter switch of a
// session driven by keys through the co-processor model in virtual time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "audio/host_audio.h"
#include "gfx_test_support.h"
#include "log_line.h"
#include "tavo_session.h"

namespace {

using namespace tavo_session;

constexpr const char* kDefaultFile =
    "{\n\t\"version\":\t0,\n\t\"timer\":\t{\n\t\t\"mode\":\t\"interval\",\n\t\t\"time\":\t20,\n"
    "\t\t\"work_time\":\t20,\n\t\t\"rest_time\":\t5,\n\t\t\"cycle_count\":\t3,\n"
    "\t\t\"enable_autostart\":\tfalse,\n\t\t\"enable_demo_mode\":\tfalse\n\t}\n}";
constexpr const char* kSettingsPath = "/ext/apps_data/tavo/settings.json";

class TavoAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "tavo-app-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
    preset_settings().clear();
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  void run(const std::function<void()>& body) { run_firmware_child(dir_, &kTables, body); }
  std::string dir_;
};

TEST_F(TavoAppTest, TheFirstStartWritesTheDefaultsAndALaterOneReadsThem) {
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    EXPECT_TRUE(logged(log_line('W', "Tavo", "Loading default settings"))) << firmware_log();
    EXPECT_EQ(read_card_file(kSettingsPath), kDefaultFile);
    // At the start screen the lights are off and the switch is off.
    EXPECT_EQ(lights_preset(), HostLightsPresetOff);
    EXPECT_FALSE(matter_on());
  });
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    EXPECT_FALSE(logged("Loading default settings"));
    EXPECT_EQ(read_card_file(kSettingsPath), kDefaultFile);
  });
}

// A file edited on the card that is no settings file is replaced by the
// defaults; one with a number the screens cannot show keeps the rest.
TEST_F(TavoAppTest, AFileFromOutsideFallsBackWithoutACrash) {
  preset_settings() = "{\"version\": 0, \"timer\": {\"mode\": \"simple\"";
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    EXPECT_TRUE(logged("Loading default settings"));
    EXPECT_EQ(read_card_file(kSettingsPath), kDefaultFile);
  });
  preset_settings() =
      "{\"version\": 0, \"timer\": {\"mode\": \"simple\", \"time\": 35, \"work_time\": 4294967295, "
      "\"rest_time\": 5, \"cycle_count\": 3, \"enable_autostart\": false, \"enable_demo_mode\": false}}";
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    EXPECT_FALSE(logged("Loading default settings"));
    EXPECT_TRUE(logged("Setting work_time")) << firmware_log();
    const std::string text = read_card_file(kSettingsPath);
    EXPECT_NE(text.find("\"mode\":\t\"simple\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"time\":\t35"), std::string::npos) << text;
    EXPECT_NE(text.find("\"work_time\":\t20"), std::string::npos) << text;
  });
}

// Both displays against their golden frames "NAME_front" and "NAME_back".
void expect_frames(const std::string& name) {
  const std::vector<uint8_t> front = front_frame(), back = back_frame();
  struct Shown {
    std::string name;
    const std::vector<uint8_t>& frame;
    int32_t w, h;
    lv_color_format_t cf;
  };
  for (const Shown& s : {Shown{name + "_front", front, 72, 16, LV_COLOR_FORMAT_RGB888},
                         Shown{name + "_back", back, 160, 80, LV_COLOR_FORMAT_L8}}) {
    golden_expect_image(gfx_test::fixture_path(s.name), GoldenImage{s.frame, s.w, s.h, gfx_test::golden_pixels(s.cf)});
  }
}

// The sounds heard, in order: each run of one non-zero sample value.
std::vector<int16_t> sounds_heard(const std::string& wav) {
  uint32_t rate = 0;
  std::vector<int16_t> samples;
  std::string error;
  EXPECT_TRUE(host_audio_wav_read(wav, &rate, &samples, &error)) << error;
  std::vector<int16_t> runs;
  int16_t last = 0;
  for (int16_t v : samples) {
    if (v != 0 && v != last) runs.push_back(v);
    last = v;
  }
  return runs;
}

struct Phase {
  const char* ended;  // the engine's line when it runs out (the phase left)
  HostLightsRgb lights;
  bool matter;
  uint64_t progress_ms;  // how long the progress screen stays
};
constexpr Phase kPhases[] = {
    {"Current state: Work", kWorkLights, true, 4000}, {"Current state: Rest", kRestLights, false, 1500},
    {"Current state: Work", kWorkLights, true, 4000}, {"Current state: Rest", kRestLights, false, 1500},
    {"Current state: Work", kWorkLights, true, 4000},
};

// After a phase's line: a second to the progress screen, its grow of 500 ms
// after 500 ms; the next segment's blink starts 700 ms in, at its brightest
// a second later.
constexpr uint32_t kBarGrownMs = 1000 + 1000 + 500;
constexpr uint32_t kNextSegmentLitMs = 1000 + 700 + 1000;
// Two refreshes of a front animation of 2 frames a second.
constexpr uint32_t kBackCaughtUpMs = 1000;

// The whole default session, as a person goes through it: Ok on START,
// the overview, the countdown of each phase with its lights and switch,
// a pause and the encoder in the second work phase, the progress and next
// screens, and the sounds of each phase's end and of the session's.
// With `demo` the settings' demo mode counts each phase in large steps, so
// the same session passes in two minutes of device time.
void run_session(const std::string& dir, bool demo) {
  const std::string wav = dir + "/sound.wav";
  preset_settings() = demo ? std::string(kDefaultFile)
                                 .replace(std::string(kDefaultFile).find("\"enable_demo_mode\":\tfalse"),
                                          std::strlen("\"enable_demo_mode\":\tfalse"), "\"enable_demo_mode\":\ttrue")
                           : std::string();
  const std::string prefix = demo ? "demo_" : "session_";
  run_firmware_child(
      dir, &kTables,
      [&] {
        ASSERT_TRUE(boot_to_start_screen());
        expect_frames(prefix + "start");
        click(HostCoprocessorButtonOk, 1000);
        expect_frames(prefix + "overview");
        size_t from = firmware_log().size();
        ASSERT_TRUE(run_until_logged(log_line("TavoTimer", "Started"), 5000, from));
        for (size_t i = 0; i < std::size(kPhases); ++i) {
          const Phase& phase = kPhases[i];
          SCOPED_TRACE("phase " + std::to_string(i + 1));
          kernel_run_for(1500);
          EXPECT_EQ(lights(), phase.lights);
          EXPECT_EQ(lights_preset(), HostLightsPresetStaticColor);
          EXPECT_EQ(matter_on(), phase.matter);
          if (i == 0) expect_frames(prefix + "work");
          if (i == 1) expect_frames(prefix + "rest");
          if (i == 2) {
            // Start pauses: lights off, switch off; Back resumes instead of leaving.
            click(HostCoprocessorButtonStart, 1000);
            EXPECT_EQ(lights_preset(), HostLightsPresetOff);
            EXPECT_FALSE(matter_on());
            expect_frames(prefix + "paused");
            click(HostCoprocessorButtonBack, 1000);
            EXPECT_EQ(lights(), kWorkLights);
            EXPECT_TRUE(matter_on());
            // Down to the multiple of 5 minutes below, Up to the one above.
            from = firmware_log().size();
            encoder(-1);
            encoder(1);
            EXPECT_TRUE(logged("Interval override", from));
          }
          from = firmware_log().size();
          ASSERT_TRUE(run_until_logged(phase.ended, 21 * 60'000, from));
          const uint32_t ended_at = logged_tick(phase.ended, from);
          from = firmware_log().find(phase.ended, from) + 1;
          // A second later the progress screen, in the colour of the work done
          // or of the rest done; the switch is off.
          run_to(ended_at, 1500);
          EXPECT_EQ(lights(), phase.lights);
          EXPECT_FALSE(matter_on());
          // The frames once the done part has grown (a second after the screen
          // came): after the first work phase the next segment at the top of
          // its blink, after the last the full bar, held until the back
          // display's copy has caught up with it.
          if (i == 0) {
            run_to(ended_at, kNextSegmentLitMs);
            expect_frames(prefix + "progress_1_of_3");
          }
          if (i == 4) {
            run_to(ended_at, kBarGrownMs + kBackCaughtUpMs);
            expect_frames(prefix + "progress_3_of_3");
          }
          // The next screen: lights off until Start; its frames once the back
          // display's copy, redrawn at every second front refresh, has caught up.
          run_to(ended_at, 1500 + phase.progress_ms + kBackCaughtUpMs);
          EXPECT_EQ(lights_preset(), HostLightsPresetOff);
          if (i == 0) expect_frames(prefix + "next_rest");
          if (i == 4) expect_frames(prefix + "completed");
          click(HostCoprocessorButtonStart, 1500);
        }
        // The last Start returned to the start screen; nothing runs.
        EXPECT_EQ(lights_preset(), HostLightsPresetOff);
        EXPECT_FALSE(matter_on());
        kernel_run_for(2000);
        expect_frames(prefix + "start_again");
        host_audio_close();
        // Three ticks and the finish at each of the five ends, then the session's sound.
        std::vector<int16_t> heard = sounds_heard(wav);
        ASSERT_EQ(heard.size(), 5u * 4 + 1) << ::testing::PrintToString(heard);
        for (size_t end = 0; end < 5; ++end) {
          for (size_t t = 0; t < 3; ++t) EXPECT_LT(heard[end * 4 + t], heard[end * 4 + 3]) << end;
          EXPECT_EQ(heard[end * 4], heard[0]);
          EXPECT_EQ(heard[end * 4 + 3], heard[3]);
        }
        EXPECT_GT(heard.back(), heard[3]);
      },
      [&] {
        std::string error;
        ASSERT_TRUE(host_audio_wav_create(wav, &error)) << error;
        ASSERT_TRUE(host_audio_wav_open(wav, &error)) << error;
      });
}

TEST_F(TavoAppTest, ADemoSessionOfThreeCyclesDrivenByTheKeys) { run_session(dir_, true); }

std::string demo_settings() {
  std::string text = kDefaultFile;
  const std::string off = "\"enable_demo_mode\":\tfalse";
  return text.replace(text.find(off), off.size(), "\"enable_demo_mode\":\ttrue");
}

// Runs the phase on until the engine leaves it (its line after `from`);
// with `next`, through the progress screen to the next one and Start.
void finish_phase(const char* left, size_t* from, bool next) {
  ASSERT_TRUE(run_until_logged(std::string(log_line("TavoTimer", "Current state: ")) + left, 5 * 60'000, *from))
      << left;
  *from = firmware_log().size();
  kernel_run_for(1500);  // the progress screen
  if (next) {
    kernel_run_for(4500);
    click(HostCoprocessorButtonStart, 1500);
  }
}

// From the start screen through SETUP to the timer setup, `edit` there,
// and back to the start screen (leaving the setup saves).
void in_timer_setup(const std::function<void()>& edit) {
  encoder(1);                      // SETUP
  click(HostCoprocessorButtonOk);  // the setup menu
  click(HostCoprocessorButtonOk);  // Timer
  edit();
  click(HostCoprocessorButtonBack);        // to the setup menu, saving
  click(HostCoprocessorButtonBack, 1000);  // to the start screen
}

// The helper a benchmark runs: the whole session from Ok to the last
// Start, back on the start screen with the lights and the switch off.
TEST_F(TavoAppTest, TheSessionHelperRunsASessionToItsEnd) {
  preset_settings() = demo_settings();
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    const size_t from = firmware_log().size();
    EXPECT_TRUE(run_default_session());
    EXPECT_TRUE(logged(log_line("TavoTimer", "Started"), from));
    EXPECT_EQ(lights_preset(), HostLightsPresetOff);
    EXPECT_FALSE(matter_on());
  });
}

// Back on the progress screen leaves a session waiting at its boundary; a
// mode changed in the setup then ends it, and START begins a session of
// the new mode (resuming the old one would rest in a session without
// rests, which stopped the system).
TEST_F(TavoAppTest, ChangingTheModeWhileASessionWaitsEndsItInsteadOfStoppingTheSystem) {
  preset_settings() = demo_settings();
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    click(HostCoprocessorButtonOk);
    size_t from = firmware_log().size();
    ASSERT_TRUE(run_until_logged(log_line("TavoTimer", "Started"), 5000, from));
    finish_phase("Work", &from, false);
    click(HostCoprocessorButtonBack, 1000);  // the start screen; the rest waits
    in_timer_setup([] {
      click(HostCoprocessorButtonOk);  // edit Mode
      encoder(-1);                     // Interval to Simple
      click(HostCoprocessorButtonOk);
    });
    EXPECT_TRUE(logged("Mode changed: the session in progress ends", from)) << firmware_log().substr(from);
    EXPECT_NE(read_card_file(kSettingsPath).find("\"mode\":\t\"simple\""), std::string::npos);
    from = firmware_log().size();
    click(HostCoprocessorButtonOk, 1500);  // START: the timer screen at once
    EXPECT_TRUE(logged(log_line("TavoTimer", "Started"), from)) << firmware_log().substr(from);
    EXPECT_FALSE(logged("Resumed", from));
    EXPECT_EQ(lights(), kWorkLights);
    EXPECT_TRUE(matter_on());
  });
}

// Two work phases done, the cycle count lowered to 2 in the setup, the
// session resumed: its last work phase ends with 3 done of 2, which the
// progress screen shows as complete instead of stopping the system.
TEST_F(TavoAppTest, LoweringTheCycleCountBelowTheCyclesDoneEndsTheSessionAsComplete) {
  preset_settings() = demo_settings();
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    click(HostCoprocessorButtonOk);
    size_t from = firmware_log().size();
    ASSERT_TRUE(run_until_logged(log_line("TavoTimer", "Started"), 5000, from));
    finish_phase("Work", &from, true);
    finish_phase("Rest", &from, true);
    finish_phase("Work", &from, false);
    click(HostCoprocessorButtonBack, 1000);
    in_timer_setup([] {
      for (int i = 0; i < 3; ++i) encoder(1);  // Mode, Work, Rest, Cycles
      click(HostCoprocessorButtonOk);
      encoder(-1);  // 3 to 2
      click(HostCoprocessorButtonOk);
    });
    EXPECT_NE(read_card_file(kSettingsPath).find("\"cycle_count\":\t2"), std::string::npos)
        << read_card_file(kSettingsPath);
    from = firmware_log().size();
    click(HostCoprocessorButtonOk, 3500);  // START: the overview, then the waiting rest resumes
    EXPECT_TRUE(logged(log_line("TavoTimer", "Resumed"), from));
    finish_phase("Rest", &from, true);
    finish_phase("Work", &from, false);
    EXPECT_TRUE(logged("3 done of 2, shown as complete", from)) << firmware_log().substr(from);
    kernel_run_for(4500);  // the next screen: the session is over
    EXPECT_EQ(lights_preset(), HostLightsPresetOff);
    click(HostCoprocessorButtonStart, 1500);
  });
}

// Start pressed in the second between the last work phase's end and the
// progress screen: the session still ends complete (the progress screen,
// then the completed screen), where the Start used to pause a phase that
// no longer counted and so begin a fourth work phase.
TEST_F(TavoAppTest, StartInTheSecondAfterTheLastPhaseKeepsTheSessionsCompletion) {
  preset_settings() = demo_settings();
  run([] {
    ASSERT_TRUE(boot_to_start_screen());
    click(HostCoprocessorButtonOk);
    size_t from = firmware_log().size();
    ASSERT_TRUE(run_until_logged(log_line("TavoTimer", "Started"), 5000, from));
    for (const char* left : {"Work", "Rest", "Work", "Rest"}) finish_phase(left, &from, true);
    const std::string last = log_line("TavoTimer", "Current state: Work");
    ASSERT_TRUE(run_until_logged(last, 5 * 60'000, from));
    const uint32_t ended_at = logged_tick(last, from);
    from = firmware_log().size();
    click(HostCoprocessorButtonStart, 200);
    run_to(ended_at, 1500 + 4000 + kBackCaughtUpMs);
    EXPECT_FALSE(logged("Resumed", from)) << firmware_log().substr(from);
    EXPECT_FALSE(logged("Current state: Idle", from)) << firmware_log().substr(from);
    EXPECT_EQ(lights_preset(), HostLightsPresetOff);
    EXPECT_FALSE(matter_on());
    expect_frames("demo_completed");
  });
}

// The same session in real minutes: 75 minutes of device time.
TEST_F(TavoAppTest, ADefaultSessionOfThreeCyclesDrivenByTheKeys) { run_session(dir_, false); }

}  // namespace
