// The whole firmware in virtual time with files of a test's own on the card,
// and a debug application opened as a user opens it: the slide switch at
// Settings, the menu's "Debug apps", the application's row; and stopped
// from outside as a user stops it: the slide switch, or `loader kill` on
// the console (a run that uses it opens the console before the boot).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "firmware_applications_t52/applications.h"
#include "firmware_console.h"
#include "firmware_screens.h"
#include "input/input.h"
#include "log_line.h"
#include "run_command.h"
#include "sim_script.h"
#include "tavo_assets.h"

namespace debug_firmware {

inline const std::string kLoader = log_line('I', "Loader");

// Put on the card by a start hook; set before the run (the child inherits it).
inline std::vector<std::pair<std::string, std::string>> g_files;

inline void put_files() {
  for (const auto& [path, bytes] : g_files) tavo_assets::put(path, bytes);
}

// A key, and time for the screens to follow (the Short comes with the release).
inline void click(HostCoprocessorButton button, uint64_t after_ms = 400) {
  ASSERT_TRUE(host_coprocessor_button_click(button));
  kernel_run_for(after_ms);
}
inline void hold(HostCoprocessorButton button, uint64_t after_ms = 400) {
  ASSERT_TRUE(host_coprocessor_button(button, true));
  kernel_run_for(1200);
  ASSERT_TRUE(host_coprocessor_button(button, false));
  kernel_run_for(after_ms);
}
inline void turn(int delta, uint64_t after_ms = 300) {
  ASSERT_TRUE(host_coprocessor_encoder(delta));
  kernel_run_for(after_ms);
}

inline size_t debug_row(const std::string& name) {
  for (size_t i = 0; i < TESSAND_DEBUG_APPS_COUNT; ++i) {
    if (TESSAND_DEBUG_APPS[i].name == name) return i;
  }
  ADD_FAILURE() << name << " is not in the debug table";
  return 0;
}

// Settings > Debug apps > `name` from Settings' first screen, Settings
// just started; the offset in the log after its start. `on_list` runs while
// the list shows, `on_click` once the click that opens it is made (a report
// made then reaches the device 100 ms after the click's release);
// `settle_ms` passes after the start (the desktop's fade).
inline size_t open_from_settings(
    const std::string& name, const std::function<void()>& on_list = [] {}, uint64_t settle_ms = 1000,
    const std::function<void()>& on_click = [] {}) {
  kernel_run_for(1500);  // the title
  click(HostCoprocessorButtonOk);
  turn(+1);
  turn(+1);
  turn(+1);                        // past FW Update
  click(HostCoprocessorButtonOk);  // Debug apps
  for (size_t i = debug_row(name); i > 0; --i) turn(+1, 100);
  kernel_run_for(200);
  on_list();
  const size_t from = firmware_log().size();
  click(HostCoprocessorButtonOk, 0);
  on_click();
  const size_t at = firmware_wait_logged(kLoader + "Starting " + name + "\r\n", 3000, from);
  EXPECT_NE(at, std::string::npos) << name << " did not start";
  kernel_run_for(settle_ms);
  return at;
}

// Settings > Debug apps > `name` after the boot.
inline size_t open_debug_app(
    const std::string& name, const std::function<void()>& on_list = [] {}, uint64_t settle_ms = 1000) {
  firmware_pass_welcome();
  if (::testing::Test::HasFatalFailure()) return std::string::npos;
  EXPECT_TRUE(firmware_run_until([] { return host_coprocessor_in_sync(); }, 5000));
  kernel_run_for(1000);  // the desktop has handled the switch's first position
  EXPECT_TRUE(host_coprocessor_switch(InputSwitchPositionSettings));
  EXPECT_TRUE(firmware_run_until_logged(kLoader + "Starting Settings\r\n", 3000));
  return open_from_settings(name, on_list, settle_ms);
}

// One display's text form against golden/`name`.txt.
inline void expect_text_golden(const std::string& name, const std::string& now) {
  golden_expect_text(std::string(GOLDEN_DIR) + "/" + name + ".txt", now);
}

// The application has ended and settings follows (the switch stands there).
inline bool ended(size_t from) {
  const size_t at = firmware_wait_logged(kLoader + "App returned: 0\r\n", 3000, from);
  return at != std::string::npos &&
         firmware_wait_logged(kLoader + "Starting Settings\r\n", 3000, at) != std::string::npos;
}

// How a user stops the running application from outside it.
enum class OutsideStop : uint8_t { Switch, LoaderKill };

// The name of a parameterised test's way.
inline std::string outside_stop_name(const ::testing::TestParamInfo<OutsideStop>& info) {
  return info.param == OutsideStop::Switch ? "Switch" : "LoaderKill";
}

// The console's prompt; once a run, before the first command.
inline void console_ready() { firmware_console_type_until("", "\r\n>: ", 5000); }

// The switch moves to the applications menu, or `loader kill` is typed
// (its answer awaited).
inline void request_outside_stop(OutsideStop how) {
  if (how == OutsideStop::Switch) {
    EXPECT_TRUE(host_coprocessor_switch(InputSwitchPositionApps));
    return;
  }
  firmware_console_type_until("loader kill\r", "App stopped successfully", 5000);
}

// Stops the application started at log offset `from` from outside (unless
// the stop was `requested` already); true once it has ended and Settings
// runs again (for the switch, after the applications menu and the switch
// back).
inline bool stop_from_outside(OutsideStop how, size_t from, bool requested = false) {
  if (!requested) request_outside_stop(how);
  if (how == OutsideStop::LoaderKill) return ended(from);
  const size_t at = firmware_wait_logged(kLoader + "App returned: 0\r\n", 5000, from);
  if (at == std::string::npos ||
      firmware_wait_logged(kLoader + "Starting AppsMenu\r\n", 3000, at) == std::string::npos) {
    return false;
  }
  kernel_run_for(1000);
  EXPECT_TRUE(host_coprocessor_switch(InputSwitchPositionSettings));
  return firmware_wait_logged(kLoader + "Starting Settings\r\n", 3000, at) != std::string::npos;
}

class DebugFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "debug-apps-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
    g_files.clear();
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  // The simulated access point's network saved as the one to join at boot.
  void join_at_boot() {
    std::ofstream(dir_ + ".script") << "@2000 "
                                    << sim_script_write_file("/ext/apps_data/wifi/settings.json", kSimWifiSettings);
    CommandResult r = run_command(std::string(TAVOBAR_SIM) + " --data " + dir_ +
                                  " --virtual-time --no-view --http-port 0 --console-port 0 --iperf-port 0 "
                                  "--console stdio <" +
                                  dir_ + ".script 2>&1");
    std::filesystem::remove(dir_ + ".script");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // `expected_status`: how the run ends (an application that restarts the
  // device ends it with the reset's status).
  void run(
      const std::function<void()>& body, const std::function<void()>& before_boot = [] {}, int expected_status = 0) {
    run_firmware_child(
        dir_, firmware_build_tables({put_files}),
        [&] {
          body();
          if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", firmware_log().c_str());
        },
        before_boot, expected_status);
  }
  std::string dir_;
};

}  // namespace debug_firmware
