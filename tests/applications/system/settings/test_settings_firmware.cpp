// The settings application in the whole firmware in virtual time: opened
// by the slide switch, walked with the encoder and the keys, its screens
// compared with golden frames (golden/, written anew with
// TAVO_UPDATE_GOLDEN=1). What it sets reaches the device at once (the
// back panel's contrast, the front matrix's drive, the status lights, the
// amplifier's samples) and is still in force after the next boot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "back_display/back_display.h"
#include "board/coprocessor/host_coprocessor_lights.h"
#include "board/coprocessor/host_coprocessor_matter.h"
#include "board/coprocessor/host_coprocessor_wifi.h"
#include "board/host_board.h"
#include "board/led_matrix_model.h"
#include "board/ns4168_model.h"
#include "board/ssd1320_model.h"
#include "console/host_console.h"
#include "fetch_peers.h"
#include "firmware_applications_t52/applications.h"
#include "firmware_screens.h"
#include "gfx_test_support.h"
#include "gui/gui.h"
#include "kova/core/event_loop.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "log_line.h"
#include "run_command.h"
#include "settings/settings.h"
#include "settings/settings_i.h"
#include "soc/host_soc_otp.h"
#include "tavo_assets.h"
#include "update_bundle.h"
#include "wifi/wifi.h"

namespace {

// ---- What the test puts on the card (a start hook, in a firmware thread) ----

constexpr int16_t kSampleLevel = 20000;
constexpr const char* kSample = "/ext/apps_assets/settings/sounds/volume_change.snd";

void put_assets() {
  std::string samples;
  for (int i = 0; i < 2205; ++i) {  // 50 ms
    samples.push_back(char(kSampleLevel & 0xFF));
    samples.push_back(char(kSampleLevel >> 8));
  }
  tavo_assets::put(kSample, samples);
  // Icons of plain shapes at the menu's paths, so the frames show where each goes.
  const std::vector<std::string> box7 = {"#######", "#     #", "#     #", "#     #", "#     #", "#     #", "#######"};
  const std::vector<std::string> dot12 = {"            ", "    ####    ", "  ########  ", "  ########  ",
                                          " ########## ", " ########## ", " ########## ", " ########## ",
                                          "  ########  ", "  ########  ", "    ####    ", "            "};
  for (const char* name : {"sound_front_7x7", "brightness_front_7x7", "debug_front_7x7", "settings_back_7x7",
                           "house_front_7x7", "info_front_7x7", "wifi_front_7x7", "cross_front_7x7"}) {
    tavo_assets::put(std::string(SETTINGS_ASSETS "/images/") + name + ".bin", tavo_assets::bin_image(box7, 0xFFFFFF));
  }
  for (const char* name :
       {"sound_on_back_12x12", "brightness_back_12x12", "debug_back_12x12", "spinner_back_16x16", "house_back_12x12",
        "wifi_back_12x12", "matter_back_14x14", "checkmark_back_12x10", "cross_back_10x11"}) {
    tavo_assets::put(std::string(SETTINGS_ASSETS "/images/") + name + ".bin", tavo_assets::bin_image(dot12, 0xFFFFFF));
  }
  tavo_assets::put(SETTINGS_ASSETS "/images/fw_update_8x8.bin", tavo_assets::bin_image(box7, 0xFFFFFF));
  for (const char* name : {"fw_update_12x12", "download_12x12"}) {
    tavo_assets::put(std::string(SETTINGS_ASSETS "/images/") + name + ".bin", tavo_assets::bin_image(dot12, 0xFFFFFF));
  }
  const std::vector<std::string> dot7 = {"       ", "  ###  ", " ##### ", " ##### ", " ##### ", "  ###  ", "       "};
  for (const char* name : {"sound_on_front_7x7", "spinner_front_7x7", "checkmark_front_8x6"}) {
    tavo_assets::put(std::string(SETTINGS_ASSETS "/images/") + name + ".bin", tavo_assets::bin_image(dot7, 0x20FF20));
  }
  // The title's icon (68 frames: in, still, out) and the wave behind it.
  tavo_assets::put(SETTINGS_ASSETS "/animations/settings_front_13x13.anim",
                   tavo_assets::anim_file(68, 30, 13, 13, {0x2020FF, 0x20FFFF}));
  tavo_assets::put("/ext/apps_assets/gui/animations/wave_invitation_72x16.anim",
                   tavo_assets::anim_file(36, 30, 72, 16, {0x000000, 0x101040}));
}

// A user who joins Wi-Fi while the device runs: when a test sets
// g_join_wifi before the run, a thread joins "Tavobar Sim" once the test
// raises g_join_now (the network is not saved beforehand).
bool g_join_wifi = false;
std::atomic<bool> g_join_now{false};

int32_t wifi_joiner(void*) {
  while (!g_join_now.load()) kova_delay_ms(50);
  auto* wifi = static_cast<Wifi*>(kova_record_open(RECORD_WIFI));
  WifiCredentials credentials{};
  std::snprintf(credentials.ssid, sizeof credentials.ssid, "Tavobar Sim");
  std::snprintf(credentials.passphrase, sizeof credentials.passphrase, "tavobar-sim");
  credentials.security_mode = WifiSecurityModeWpa2;
  WifiIpConfig ip{};
  ip.mgmt = WifiIpManagementDynamic;
  const WifiStatus status = wifi_connect(wifi, &credentials, &ip);
  KOVA_LOG_I("WifiJoiner", "joined: %d", static_cast<int>(status));
  kova_record_close(RECORD_WIFI);
  return 0;
}

void start_hook() {
  put_assets();
  if (!g_join_wifi) return;
  KovaThread* thread = kova_thread_alloc_ex("WifiJoiner", 2048, wifi_joiner, nullptr);
  kova_thread_start(thread);  // runs to the end of the run
}

const TessandInternalOnStartHook* hooks() {
  static std::vector<TessandInternalOnStartHook> all;
  if (all.empty()) {
    all.assign(TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START + TESSAND_ON_SYSTEM_START_COUNT);
    all.push_back(start_hook);
  }
  return all.data();
}

// ---- Applications of the test ----------------------------------------------

// A debug application: it says that it runs and waits for its exit.
int32_t debug_app(void*) {
  KOVA_LOG_I("DebugApp", "%s runs", kova_thread_get_name(kova_thread_get_current()));
  KovaEventLoop* loop = kova_event_loop_alloc();
  kova_event_loop_run(loop);
  kova_event_loop_free(loop);
  return 0;
}

const TessandInternalApplication kDebugRows[] = {
    {debug_app, "About", "about", 2048, TessandInternalApplicationFlagDefault},
    {debug_app, "Lottie Player", "lottie_player", 2048, TessandInternalApplicationFlagDefault},
};

// The settings application put straight onto its reboot screen, as the
// smart-home screen's "Forget all pairings" does.
int32_t reboot_app(void*) {
  SettingsApp* app = settings_alloc();
  scene_manager_next_scene(app->scene_manager, SettingsAppSceneReboot);
  settings_run(app);
  settings_free(app);
  return 0;
}
const TessandInternalApplication kRebootRows[] = {
    {reboot_app, "Tavo", "tavo", 4096, TessandInternalApplicationFlagDefault},
};

// The build's tables, with the test's debug table; `extra` first.
const LoaderTables* tables(const TessandInternalApplication* debug_rows, size_t debug_count,
                           const TessandInternalApplication* extra = nullptr, size_t extra_count = 0) {
  static LoaderAppTable apps[5];
  static LoaderTables t;
  size_t n = 0;
  if (extra != nullptr) apps[n++] = {extra, extra_count};
  apps[n++] = {TESSAND_SETTINGS_APPS, TESSAND_SETTINGS_APPS_COUNT};
  apps[n++] = {TESSAND_SYSTEM_APPS, TESSAND_SYSTEM_APPS_COUNT};
  apps[n++] = {debug_rows, debug_count};
  apps[n++] = {TESSAND_APPS, TESSAND_APPS_COUNT};
  t = {apps, n, hooks(), TESSAND_ON_SYSTEM_START_COUNT + 1, ""};
  return &t;
}

// ---- What the device shows -------------------------------------------------

uint32_t full_scale(uint8_t brightness) { return brightness * 65535u / 100u; }

// The drive of the brightest channel on the matrix: white text at the
// brightness in use shows as its full scale.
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

uint8_t back_contrast() { return ssd1320_model_contrast(host_board_back_display()); }

float lights_brightness() { return host_coprocessor_lights_state().brightness; }

void expect_frame(const std::string& name, const std::vector<uint8_t>& frame, int32_t w, int32_t h,
                  lv_color_format_t cf) {
  golden_expect_image(gfx_test::fixture_path(name), GoldenImage{frame, w, h, gfx_test::golden_pixels(cf)});
}

// Both displays against their golden frames: the front as it was drawn
// (whatever its brightness), the back's sixteen levels as grey.
void expect_screens(const std::string& name) {
  const uint32_t peak = front_peak();
  expect_frame(name + "_front", led_matrix_model_image(host_board_front_display(), peak == 0 ? 65535 : peak),
               kLedMatrixWidth, kLedMatrixHeight, LV_COLOR_FORMAT_RGB888);
  std::vector<uint8_t> back = ssd1320_model_image(host_board_back_display());
  for (size_t i = 0; i < back.size(); ++i) {
    // Up to the status bar's column, whose battery figures change with the
    // time since boot and have tests of their own.
    const bool status_bar = i % kSsd1320PanelWidth >= kSsd1320PanelWidth - kGuiBackStatusBarWidth;
    back[i] = status_bar ? 0 : uint8_t(back[i] * 17);
  }
  expect_frame(name + "_back", back, kSsd1320PanelWidth, kSsd1320PanelHeight, LV_COLOR_FORMAT_L8);
}

// A key, and time for the screens to follow (the Short comes with the release).
void click(HostCoprocessorButton button) {
  ASSERT_TRUE(host_coprocessor_button_click(button));
  kernel_run_for(400);
}
void turn(int delta) {
  ASSERT_TRUE(host_coprocessor_encoder(delta));
  kernel_run_for(300);
}

// The largest sample the amplifier played since the last clear.
std::atomic<int> g_loudest{0};
void amplifier_sink(std::span<const int16_t> samples, uint32_t, void*) {
  for (int16_t s : samples) {
    int v = std::abs(int(s));
    if (v > g_loudest.load()) g_loudest.store(v);
  }
}

// The first boot of a new data folder passes the welcome first.
void open_settings(bool first_boot = true) {
  if (first_boot) firmware_pass_welcome();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(firmware_run_until([] { return host_coprocessor_in_sync(); }, 5000));
  kernel_run_for(1000);  // the desktop has handled the switch's first position
  ASSERT_TRUE(host_coprocessor_switch(InputSwitchPositionSettings));
  ASSERT_TRUE(firmware_run_until_logged(log_line('I', "Loader", "Starting Settings\r\n"), 3000));
  kernel_run_for(1500);  // the fade, the title's first wave
}

class SettingsFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "settings-firmware-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) {
      std::filesystem::remove_all(dir_);
      std::filesystem::remove(dir_ + ".script");
    }
  }
  void run(const LoaderTables* t, const std::function<void()>& body, int expected_status = 0,
           bool with_console = false) {
    static std::string log_path;
    log_path = dir_ + "/firmware.log";
    run_firmware_child(
        dir_, t,
        [&] {
          // The log, and when the run ended, go to a file when the firmware ends the run itself.
          host_chip_set_end_hook(
              [] { std::ofstream(log_path) << firmware_log() << "Run ended at " << firmware_now_ms() << "\n"; });
          ns4168_model_set_sink(host_board_amplifier(), amplifier_sink, nullptr);
          body();
          if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", firmware_log().c_str());
        },
        [with_console] {
          if (with_console) host_console_open(-1, -1, nullptr);
        },
        expected_status);
  }
  // The network the device joins at boot, saved through its console.
  // The network the device joins at boot (and any further console lines),
  // saved through its console.
  void save_wifi_network(const std::string& more = "") {
    const std::string wifi =
        R"({"version":0,"credentials":{"ssid":"Tavobar Sim","psk":"tavobar-sim","security":"wpa2"},"ip":{"type":"v4","mgmt":"dhcp"}})";
    std::ofstream(dir_ + ".script") << "@2000 " << write_chunk("/ext/apps_data/wifi/settings.json", wifi) << more;
    console(dir_ + ".script");
  }
  static std::string write_chunk(const std::string& path, const std::string& text) {
    return "storage remove " + path + "\nstorage write_chunk " + path + " " + std::to_string(text.size()) + "\n" +
           text + "\n";
  }
  // A boot of the simulator with the script on its console; what it printed.
  std::string console(const std::string& script) {
    CommandResult r = run_command(std::string(TAVOBAR_SIM) + " --data " + dir_ +
                                      " --virtual-time --no-view --http-port 0 --console-port 0 --iperf-port 0 "
                                      "--console stdio <" +
                                      script + " 2>&1",
                                  false);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  std::string log_file() const { return firmware_read_file(dir_ + "/firmware.log"); }
  // From the log file: the tick of the loader's start of Tavo (the reboot
  // row stands in its place) and the tick the run ended at.
  void reboot_row_span(unsigned long long* from, unsigned long long* ended) const {
    const std::string log = log_file();
    const size_t at = log.find(log_line('I', "Loader", "Starting Tavo\r\n"));
    ASSERT_NE(at, std::string::npos) << log;
    const size_t line = log.rfind('\n', at);
    ASSERT_EQ(std::sscanf(log.c_str() + (line == std::string::npos ? 0 : line + 1), "%llu", from), 1) << log;
    const size_t end_at = log.rfind("Run ended at ");
    ASSERT_NE(end_at, std::string::npos) << log;
    ASSERT_EQ(std::sscanf(log.c_str() + end_at, "Run ended at %llu", ended), 1);
  }
  std::string dir_;
};

}  // namespace

// The walk: title, menu, Brightness (Auto, then Manual at 50 and 55),
// back to the menu, Sound down to 90; then a second boot shows the same.
TEST_F(SettingsFirmwareTest, TheMenuSetsBrightnessAndVolumeAtOnceAndTheyOutliveAReboot) {
  run(tables(nullptr, 0), [] {
    open_settings();
    if (::testing::Test::HasFatalFailure()) return;
    expect_screens("title");
    click(HostCoprocessorButtonBack);  // the title stays
    expect_screens("title");
    click(HostCoprocessorButtonOk);
    expect_screens("main");

    // A new device: automatic brightness everywhere ("Auto" beside the
    // entry), full volume.
    turn(+1);
    expect_screens("main_brightness_auto");
    click(HostCoprocessorButtonOk);
    expect_screens("brightness_auto");
    EXPECT_EQ(host_coprocessor_lights_state().preset, StatusLightsPresetStaticColor);
    EXPECT_EQ(host_coprocessor_lights_state().color, (HostLightsRgb{0xFF, 0xFF, 0xFF}));

    // Mode: Auto -> Manual applies the level 50 the screen showed.
    click(HostCoprocessorButtonOk);
    turn(-1);
    EXPECT_EQ(back_contrast(), back_display_brightness_to_contrast(52));
    EXPECT_EQ(front_peak(), full_scale(62));
    EXPECT_FLOAT_EQ(lights_brightness(), 0.50f);
    click(HostCoprocessorButtonOk);
    // Level: 50 -> 55.
    turn(+1);
    click(HostCoprocessorButtonOk);
    turn(+1);
    EXPECT_EQ(back_contrast(), back_display_brightness_to_contrast(57));
    EXPECT_EQ(front_peak(), full_scale(66));
    EXPECT_FLOAT_EQ(lights_brightness(), 0.55f);
    click(HostCoprocessorButtonOk);
    expect_screens("brightness_55");

    // Back closes the screen and puts the lights out; the menu shows 55 %.
    click(HostCoprocessorButtonBack);
    EXPECT_EQ(host_coprocessor_lights_state().preset, StatusLightsPresetOff);
    expect_screens("main_brightness_55");

    // Sound: two steps down, each heard at its volume.
    turn(-1);
    click(HostCoprocessorButtonOk);
    expect_screens("sound_100");
    g_loudest = 0;
    turn(-1);
    kernel_run_for(200);
    EXPECT_EQ(g_loudest.load(), 19000);  // 20000 at 0.95
    g_loudest = 0;
    turn(-1);
    kernel_run_for(200);
    EXPECT_EQ(g_loudest.load(), 18000);
    expect_screens("sound_90");
    click(HostCoprocessorButtonOk);  // Ok leaves as Back does
    expect_screens("main_after");
  });
  ASSERT_FALSE(HasFailure());

  // The next boot: the stored values are in force before settings opens,
  // and the menu shows them.
  run(tables(nullptr, 0), [] {
    ASSERT_TRUE(firmware_run_until([] { return back_contrast() == back_display_brightness_to_contrast(57); }, 5000))
        << "the back panel's brightness was not kept";
    open_settings(false);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(front_peak(), full_scale(66));
    click(HostCoprocessorButtonOk);
    expect_screens("main_after");
  });
}

// Back on the menu returns to the title; the menu then starts at Sound.
// Back from an entry's screen selects that entry again.
TEST_F(SettingsFirmwareTest, BackReturnsToTheEntryAndFromTheMenuToTheTitle) {
  run(tables(nullptr, 0), [] {
    settings_set_debug_apps_for_tests(kDebugRows, 0);  // an empty list, whatever the build's table holds
    open_settings();
    if (::testing::Test::HasFatalFailure()) return;
    click(HostCoprocessorButtonOk);
    turn(+1);
    turn(+1);
    turn(+1);  // past FW Update
    click(HostCoprocessorButtonOk);
    expect_screens("debug_apps_empty");
    click(HostCoprocessorButtonBack);
    expect_screens("main_debug_selected");
    click(HostCoprocessorButtonBack);
    expect_screens("title_again");
    click(HostCoprocessorButtonStart);  // Start opens the menu as Ok does
    expect_screens("main");
  });
}

// The debug list names the table's rows (capitals on the back); the one
// chosen replaces settings through the desktop.
TEST_F(SettingsFirmwareTest, ADebugApplicationChosenReplacesSettings) {
  run(tables(kDebugRows, 2), [] {
    settings_set_debug_apps_for_tests(kDebugRows, 2);
    open_settings();
    if (::testing::Test::HasFatalFailure()) return;
    click(HostCoprocessorButtonOk);
    turn(+1);
    turn(+1);
    turn(+1);  // past FW Update
    click(HostCoprocessorButtonOk);
    expect_screens("debug_apps");
    turn(+1);
    click(HostCoprocessorButtonOk);
    ASSERT_TRUE(firmware_run_until_logged(log_line('I', "DebugApp", "Lottie Player runs\r\n"), 2000));
    EXPECT_FALSE(firmware_logged("About runs"));
    EXPECT_TRUE(firmware_logged(log_line('I', "Loader", "App returned: 0\r\n")));  // settings ended first
  });
}

// "Restarting device..." for 2.5 s, then both processors restart: the run
// ends as a reset does (the simulator then boots again). Back meanwhile
// neither leaves the screen nor puts the restart off.
TEST_F(SettingsFirmwareTest, TheRebootScreenShowsAndThenTheDeviceRestarts) {
  run(
      tables(nullptr, 0, kRebootRows, 1),
      [] {
        // The switch stands at Tavo: the welcome is followed by the reboot row at once.
        firmware_pass_welcome();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(firmware_run_until_logged(log_line('I', "Loader", "Starting Tavo\r\n"), 1000));
        kernel_run_for(1000);
        expect_screens("reboot");
        click(HostCoprocessorButtonBack);
        kernel_run_for(600);
        expect_screens("reboot");  // 2 s in: still the same screen
        kernel_run_for(5000);
        ADD_FAILURE() << "no reset within 6 s of the reboot screen";
      },
      64 + 1);  // a software reset
  // The screen shows from the loader's start of the row.
  unsigned long long from = 0, ended = 0;
  reboot_row_span(&from, &ended);
  EXPECT_GE(ended, from + 2500);
  EXPECT_LE(ended, from + 3000);
}

// The application answers its signals while the screen shows: the switch
// moved then ends it at once, and the restart that was asked for comes
// then rather than 2.5 s later.
TEST_F(SettingsFirmwareTest, TheRebootScreenRestartsAtOnceWhenTheSwitchMovesBeforeTheMoment) {
  run(
      tables(nullptr, 0, kRebootRows, 1),
      [] {
        firmware_pass_welcome();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(firmware_run_until_logged(log_line('I', "Loader", "Starting Tavo\r\n"), 1000));
        kernel_run_for(500);
        ASSERT_TRUE(host_coprocessor_switch(InputSwitchPositionSettings));
        kernel_run_for(5000);
        ADD_FAILURE() << "no reset within 5 s of the switch";
      },
      64 + 1);  // a software reset
  unsigned long long from = 0, ended = 0;
  reboot_row_span(&from, &ended);
  EXPECT_GE(ended, from + 500);
  EXPECT_LT(ended, from + 2000) << "the restart waited for its moment after the switch moved";
}

// The main menu's last entry, Smart home.
void open_smart_home() {
  click(HostCoprocessorButtonOk);
  turn(+1);
  turn(+1);
  turn(+1);
  turn(+1);
  click(HostCoprocessorButtonOk);
  kernel_run_for(600);
}

// On Wi-Fi and not yet paired: Smart home shows the pairing codes at once;
// a controller pairing shows "Connecting..." (Back waits) and then
// "Connected", from which Back returns to the main menu. Paired, Smart
// home offers its menu; a second controller that fails shows "Cannot
// connect".
TEST_F(SettingsFirmwareTest, SmartHomeShowsThePairingCodesAndFollowsTheCommissioning) {
  save_wifi_network();
  ASSERT_FALSE(HasFailure());
  run(tables(nullptr, 0), [] {
    host_chip_set_uid(0x00310052, 0x3532500B, 0x20383650);  // one chip: the same codes every run
    open_settings();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(firmware_run_until([] { return host_coprocessor_wifi_state().joined; }, 20000));
    kernel_run_for(2500);  // the poller has seen the link
    open_smart_home();
    EXPECT_TRUE(host_coprocessor_matter_state().window_open);
    EXPECT_EQ(host_coprocessor_matter_codes().manual_code, "35102854186");
    expect_screens("matter_pairing");

    ASSERT_TRUE(host_coprocessor_matter_controller_pair(true));
    kernel_run_for(50);
    expect_screens("matter_connecting");
    click(HostCoprocessorButtonBack);  // the user waits for the result
    expect_screens("matter_connected");
    EXPECT_EQ(host_coprocessor_matter_state().fabric_count, 1);
    click(HostCoprocessorButtonBack);
    expect_screens("main_smart_home");

    // Paired: the menu; Pair new controller shows the codes again.
    click(HostCoprocessorButtonOk);
    expect_screens("matter_menu");
    click(HostCoprocessorButtonOk);
    expect_screens("matter_pairing");
    ASSERT_TRUE(host_coprocessor_matter_controller_pair(false));
    kernel_run_for(400);
    expect_screens("matter_cannot_connect");
    click(HostCoprocessorButtonBack);
    expect_screens("main_smart_home");
  });
}

// Without Wi-Fi Smart home explains how to connect; Back returns to the
// main menu, not to the pairing screen under it. Moving the switch while
// the screen shows closes settings cleanly.
TEST_F(SettingsFirmwareTest, SmartHomeWithoutWifiAsksToConnectAndBackReturnsToTheMenu) {
  run(tables(nullptr, 0), [] {
    open_settings();
    if (::testing::Test::HasFatalFailure()) return;
    open_smart_home();
    expect_screens("matter_connect_wifi");
    EXPECT_EQ(host_coprocessor_matter_state().commission_requests, 0u);
    click(HostCoprocessorButtonBack);
    expect_screens("main_smart_home");

    // Settings closed on this screen: its exit still has the poller.
    click(HostCoprocessorButtonOk);
    const size_t from = firmware_log().size();
    ASSERT_TRUE(host_coprocessor_switch(InputSwitchPositionApps));
    EXPECT_NE(firmware_wait_logged(log_line('I', "Loader", "App returned: 0\r\n"), 2500, from), std::string::npos)
        << "settings did not end";
  });
}

// The link comes up while Connect Wi-Fi shows: the pairing codes follow
// without a key. Moving the switch then closes settings, poller and all,
// at once.
TEST_F(SettingsFirmwareTest, ConnectWifiGivesWayToTheCodesWhenTheLinkComesUp) {
  g_join_wifi = true;
  run(tables(nullptr, 0), [] {
    host_chip_set_uid(0x00310052, 0x3532500B, 0x20383650);
    open_settings();
    if (::testing::Test::HasFatalFailure()) return;
    open_smart_home();
    expect_screens("matter_connect_wifi");
    g_join_now = true;
    ASSERT_TRUE(firmware_run_until([] { return host_coprocessor_wifi_state().joined; }, 20000));
    const uint64_t joined_at = firmware_now_ms();
    ASSERT_TRUE(firmware_run_until([] { return host_coprocessor_matter_state().window_open; }, 5000));
    EXPECT_LE(firmware_now_ms(), joined_at + 2500) << "the codes came later than a poll after the link";
    kernel_run_for(600);
    expect_screens("matter_pairing");

    const size_t from = firmware_log().size();
    ASSERT_TRUE(host_coprocessor_switch(InputSwitchPositionApps));
    EXPECT_NE(firmware_wait_logged(log_line('I', "Loader", "App returned: 0\r\n"), 2500, from), std::string::npos)
        << "settings did not end";
  });
}

// Paired: "Forget all pairings" has the co-processor forget its fabrics
// and shows the reboot screen, after which the device restarts.
TEST_F(SettingsFirmwareTest, ForgetAllPairingsResetsMatterAndRestarts) {
  save_wifi_network();
  ASSERT_FALSE(HasFailure());
  run(
      tables(nullptr, 0),
      [] {
        open_settings();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(firmware_run_until([] { return host_coprocessor_wifi_state().joined; }, 20000));
        kernel_run_for(2500);
        open_smart_home();
        ASSERT_TRUE(host_coprocessor_matter_controller_pair(true));
        kernel_run_for(400);
        click(HostCoprocessorButtonBack);
        click(HostCoprocessorButtonOk);  // Smart home again: its menu
        turn(+1);
        click(HostCoprocessorButtonOk);
        EXPECT_EQ(host_coprocessor_matter_state().resets, 1u);
        EXPECT_EQ(host_coprocessor_matter_state().fabric_count, 0);
        expect_screens("matter_forget_reboot");
        kernel_run_for(5000);
        ADD_FAILURE() << "no reset after the reboot screen";
      },
      64 + 1);  // a software reset
}

// ---- FW Update against a server of this computer --------------------------

// A part of a frame left out of a comparison: x from x0 to x1, y from y0
// to y1, ends excluded.
struct FrameArea {
  size_t x0, x1, y0, y1;
  bool has(size_t x, size_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};
bool in_any(const std::vector<FrameArea>& areas, size_t x, size_t y) {
  return std::any_of(areas.begin(), areas.end(), [&](const FrameArea& a) { return a.has(x, y); });
}

// FW Update's screens as expect_screens compares them, without the current
// version's value (the build's commit) and the areas given.
void expect_fw_screens(const std::string& name, const std::vector<FrameArea>& front_out = {},
                       const std::vector<FrameArea>& back_out = {}) {
  const uint32_t peak = front_peak();
  std::vector<uint8_t> front = led_matrix_model_image(host_board_front_display(), peak == 0 ? 65535 : peak);
  for (size_t i = 0; i < front.size() / 3; ++i) {
    if (in_any(front_out, i % kLedMatrixWidth, i / kLedMatrixWidth))
      front[i * 3] = front[i * 3 + 1] = front[i * 3 + 2] = 0;
  }
  expect_frame(name + "_front", front, kLedMatrixWidth, kLedMatrixHeight, LV_COLOR_FORMAT_RGB888);
  std::vector<uint8_t> back = ssd1320_model_image(host_board_back_display());
  std::vector<FrameArea> out = back_out;
  out.push_back({kSsd1320PanelWidth - kGuiBackStatusBarWidth, kSsd1320PanelWidth, 0, kSsd1320PanelHeight});
  out.push_back({78, kSsd1320PanelWidth, 53, kSsd1320PanelHeight});  // "Current version: " stays
  for (size_t i = 0; i < back.size(); ++i) {
    back[i] = in_any(out, i % kSsd1320PanelWidth, i / kSsd1320PanelWidth) ? 0 : uint8_t(back[i] * 17);
  }
  expect_frame(name + "_back", back, kSsd1320PanelWidth, kSsd1320PanelHeight, LV_COLOR_FORMAT_L8);
}

// How much of a progress bar is filled, in per cent of its width: the
// pixels of row `y` from `x0` to `x1` (ends excluded) that are brighter
// than the bar's track, its last pixel.
template <typename Bright>
int bar_percent(size_t x0, size_t x1, Bright bright) {
  const int track = bright(x1 - 1);
  int filled = 0;
  for (size_t x = x0; x < x1; ++x) filled += bright(x) > track;
  return static_cast<int>(filled * 100 / (x1 - x0));
}
int front_bar_percent() {
  const std::vector<uint8_t> front = led_matrix_model_image(host_board_front_display(), 65535);
  return bar_percent(2, 70, [&](size_t x) { return int(front[(11 * kLedMatrixWidth + x) * 3 + 1]); });
}
int back_bar_percent() {
  return bar_percent(7, 141, [](size_t x) { return int(ssd1320_model_pixel(host_board_back_display(), x, 41)); });
}

// The third entry of the main menu.
void open_fw_update() {
  click(HostCoprocessorButtonOk);
  turn(+1);
  turn(+1);
  click(HostCoprocessorButtonOk);
}

// A console command's output up to the end of its last line "Update failed"
// or the prompt after it.
std::string console_line(const std::string& line) {
  host_console_feed((line + "\r").data(), line.size() + 1);
  std::string out;
  firmware_run_until(
      [&] {
        out += host_console_take_output();
        return out.find("Update failed") != std::string::npos;
      },
      10000);
  return out;
}

bool screens_settle() { return firmware_run_until_screens_still(500, 20000); }

// The device on Wi-Fi, its update checker pointed at a directory served
// from this computer that offers version 99.0 for this target; the bundle
// is a real one (GNU tar of a stage and its manifest).
class SettingsFwUpdateTest : public SettingsFirmwareTest {
 protected:
  void SetUp() override {
    SettingsFirmwareTest::SetUp();
    files_ = std::make_unique<FetchPeerFiles>(dir_ + "-peer");
    ASSERT_EQ(files_->make_error, "");
    ASSERT_TRUE(http_.start(files_->python("http"), "ready", files_->dir)) << http_.output();
  }
  void TearDown() override {
    http_.stop();
    SettingsFirmwareTest::TearDown();
  }
  // A bundle for `target` served as /b.tar; `url_path` and its digest go
  // into the directory (sha256sum's, or in capitals).
  // Signed with the data folder's key unless `sign` is false.
  void offer(const std::string& url_path, long long target = 52, bool upper_case_digest = false, bool sign = true) {
    const std::filesystem::path folder = files_->dir + "/bundle";
    EXPECT_TRUE(update_bundle_folder(folder, sign ? update_data_key(dir_) : std::filesystem::path(), 300000, target));
    ASSERT_EQ(update_pack("tar", folder, files_->dir + "/b.tar"), 0);
    std::string digest = run_command("sha256sum " + files_->dir + "/b.tar").output.substr(0, 64);
    if (upper_case_digest) {
      for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    std::ofstream(files_->dir + "/directory.json")
        << R"({"channels":[{"id":"beta","versions":[{"version":"99.0","files":[{"target":"t52","type":"update_tar",)"
        << R"("url":")" << http_.url("http", url_path) << R"(","sha256":")" << digest << R"("}]}]}]})";
    const std::string config = R"({"reboot_examination_interval":600000,"examination_interval":600000,)"
                               R"("url_directory_json":")" +
                               http_.url("http", "/directory.json") + R"(","current_channel":"beta"})";
    save_wifi_network("storage mkdir /ext/apps_data/update_checker\n" +
                      write_chunk("/ext/apps_data/update_checker/config.json", config));
  }
  // Settings open on FW Update once the device is on Wi-Fi.
  static void open_on_wifi() {
    open_settings();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(firmware_run_until([] { return host_coprocessor_wifi_state().joined; }, 20000));
    open_fw_update();
    ASSERT_TRUE(screens_settle());
  }
  // Waits (in device time) until the held download has sent its first half.
  bool half_sent() const {
    const std::string sent = files_->dir + "/held-sent";
    return firmware_run_until([&] { return std::filesystem::exists(sent); }, 30000);
  }
  void let_go() const { std::ofstream(files_->dir + "/go"); }
  // What the card holds at `path`, asked on a later boot's console.
  std::string card_stat(const std::string& path) {
    std::ofstream(dir_ + ".script") << "@2000 storage stat " << path << "\n";
    return console(dir_ + ".script");
  }

  std::unique_ptr<FetchPeerFiles> files_;
  FetchPeer http_;
};

// Offered, Ok downloads it with progress on both displays (half of it:
// 50 %), its digest matches and the install restarts the device into the
// update.
TEST_F(SettingsFwUpdateTest, ANewerVersionIsDownloadedCheckedAndInstalled) {
  offer("/held/b.tar");
  ASSERT_FALSE(HasFailure());
  run(
      tables(nullptr, 0),
      [this] {
        open_on_wifi();
        if (::testing::Test::HasFatalFailure()) return;
        expect_fw_screens("fw_update_new_version");
        click(HostCoprocessorButtonOk);
        ASSERT_TRUE(half_sent());
        ASSERT_TRUE(screens_settle());
        // "Downloading" on both, the bars alike; the figures (the per cent, the
        // speed) are the network's.
        expect_fw_screens("fw_update_downloading", {{44, 72, 0, 9}, {0, 72, 10, 14}},
                          {{105, 132, 20, 34}, {0, 148, 40, 44}, {0, 148, 50, 60}});
        const int front_percent = front_bar_percent();
        EXPECT_GT(front_percent, 5);
        EXPECT_LT(front_percent, 60);  // half of the bundle at most
        EXPECT_NEAR(back_bar_percent(), front_percent, 3);
        let_go();
        kernel_run_for(20000);
        ADD_FAILURE() << "no restart after the download";
      },
      64 + 1);  // a software reset
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(log_file().find(log_line('I', "CheckUpdate", "New version available: 99.0")), std::string::npos)
      << log_file();
  // The next boot takes the update path into the bundle's stage.
  const std::string boot = card_stat("/ext/update/upload.tar");
  EXPECT_NE(boot.find("host chip: jump to SRAM: update stage of 300000 bytes"), std::string::npos) << boot;
}

// Each failure shows its own text and the device keeps running: a download
// the server refuses shows the loader's error (not a digest mismatch); a
// digest that differs only in letter case is a mismatch; an install that
// fails leaves "Installing..." for the reason; an unsigned bundle says so.
struct FwUpdateFailure {
  const char* name;
  const char* url_path;
  long long target;
  bool upper_case_digest;
  bool sign = true;
};

class SettingsFwUpdateFailureTest : public SettingsFwUpdateTest,
                                    public ::testing::WithParamInterface<FwUpdateFailure> {};

TEST_P(SettingsFwUpdateFailureTest, ShowsItsOwnError) {
  const FwUpdateFailure& c = GetParam();
  offer(c.url_path, c.target, c.upper_case_digest, c.sign);
  ASSERT_FALSE(HasFailure());
  run(tables(nullptr, 0), [&] {
    open_on_wifi();
    if (::testing::Test::HasFatalFailure()) return;
    click(HostCoprocessorButtonOk);
    ASSERT_TRUE(screens_settle());
    kernel_run_for(1000);
    ASSERT_TRUE(screens_settle());
    expect_fw_screens(std::string("fw_update_") + c.name);
  });
  if (!c.sign) {
    // Nothing of the refused bundle stays: neither the download nor its files.
    for (const char* path : {"/ext/update/upload.tar", "/ext/update/update"}) {
      const std::string stat = card_stat(path);
      EXPECT_NE(stat.find("Storage error: file/dir not exist"), std::string::npos) << path << "\n" << stat;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, SettingsFwUpdateFailureTest,
                         ::testing::Values(FwUpdateFailure{"download_error", "/missing", 52, false},
                                           FwUpdateFailure{"sha256_mismatch", "/b.tar", 52, true},
                                           FwUpdateFailure{"install_failed", "/b.tar", 308, false},
                                           FwUpdateFailure{"unsigned", "/b.tar", 52, false, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// Back during the download stops it: the screen goes back to the menu at
// once, the loader is freed only after it stopped, and no part of the
// bundle stays on the card.
TEST_F(SettingsFwUpdateTest, BackDuringTheDownloadLeavesNoPartialFile) {
  offer("/held/b.tar");
  ASSERT_FALSE(HasFailure());
  run(
      tables(nullptr, 0),
      [this] {
        open_on_wifi();
        if (::testing::Test::HasFatalFailure()) return;
        click(HostCoprocessorButtonOk);
        ASSERT_TRUE(half_sent());
        ASSERT_TRUE(screens_settle());
        // The download is the one update operation: a console install waits its turn.
        EXPECT_NE(console_line("update install_tar /ext/update/upload.tar").find("Another update is in progress"),
                  std::string::npos);
        const size_t from = firmware_log().size();
        click(HostCoprocessorButtonBack);
        ASSERT_TRUE(screens_settle());
        expect_screens("main_fw_update");
        EXPECT_NE(firmware_wait_logged("Error occurred during download", 1000, from), std::string::npos);
        // Given back on leaving: the install now runs (and finds no bundle).
        const std::string after = console_line("update install_tar /ext/update/upload.tar");
        EXPECT_EQ(after.find("Another update is in progress"), std::string::npos) << after;
        EXPECT_NE(after.find("Update failed"), std::string::npos) << after;
        let_go();
        // Entered again: a new check, and the same offer.
        click(HostCoprocessorButtonOk);
        ASSERT_TRUE(screens_settle());
        expect_fw_screens("fw_update_new_version");
      },
      0, true);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(card_stat("/ext/update/upload.tar").find("Storage error: file/dir not exist"), std::string::npos)
      << card_stat("/ext/update/upload.tar");
}

namespace {

// Types `line` on the console and runs until `done` holds (at most `max_ms`);
// what the console printed meanwhile.
std::string console_until(const std::string& line, const std::function<bool(const std::string&)>& done,
                          uint64_t max_ms) {
  host_console_feed((line + "\r").data(), line.size() + 1);
  std::string out;
  EXPECT_TRUE(firmware_run_until(
      [&] {
        out += host_console_take_output();
        return done(out);
      },
      max_ms))
      << line << ": " << out;
  return out;
}

}  // namespace

// A computer that serves no update directory, out of the box: the device on
// Wi-Fi checks this computer (10.0.2.2) 60 s after boot, the check fails
// once with one error and no success after it, and FW Update says so. The
// network stays on the computer: the check was refused nothing, a lookup of
// an outside name gets "not found" from the simulator, and a fetch from an
// outside address goes no further than the access point.
TEST_F(SettingsFirmwareTest, WithoutAnUpdateServerTheCheckFailsOnceAndNothingLeavesTheComputer) {
  save_wifi_network();
  run(
      tables(nullptr, 0),
      [] {
        open_settings();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(firmware_run_until([] { return host_coprocessor_wifi_state().joined; }, 20000));
        const std::string failed = log_line('E', "UpdateCheckerSvc", "Update error occurred\r\n");
        ASSERT_TRUE(firmware_run_until_logged(failed, 70000));
        kernel_run_for(2000);
        const std::string& log = firmware_log();
        EXPECT_EQ(log.find(failed), log.rfind(failed)) << "one failed check";
        EXPECT_EQ(log.find("Update successful"), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed to parse update JSON"), std::string::npos) << "nothing was fetched to parse";
        HostCoprocessorWifiState net = host_coprocessor_wifi_state();
        EXPECT_EQ(net.frames_refused, 0u);
        EXPECT_EQ(net.names_not_found, 0u);

        open_fw_update();
        ASSERT_TRUE(screens_settle());
        expect_fw_screens("fw_update_check_error");

        const std::string lookup = console_until(
            "fetch http://updates.tavobar.io/tavobar-firmware/directory.json",
            [](const std::string& out) { return out.find("cannot resolve") != std::string::npos; }, 10000);
        net = host_coprocessor_wifi_state();
        EXPECT_GE(net.names_not_found, 1u) << lookup;
        EXPECT_EQ(net.frames_refused, 0u);
        // Its connection attempt is kept from slirp, however often it is sent.
        console_until(
            "fetch http://192.0.2.1/directory.json",
            [](const std::string&) { return host_coprocessor_wifi_state().frames_refused > 0; }, 10000);
      },
      0, true);
}

TEST(SettingsRow, SettingsIsASystemApplicationOf4096Bytes) {
  const TessandInternalApplication* row = nullptr;
  for (size_t i = 0; i < TESSAND_SYSTEM_APPS_COUNT; ++i) {
    if (std::string(TESSAND_SYSTEM_APPS[i].appid) == "settings") row = &TESSAND_SYSTEM_APPS[i];
  }
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->name, "Settings");
  EXPECT_EQ(row->stack_size, 4096u);
  EXPECT_EQ(row->app, settings_app);
}
