// The radio packet-error-rate tests in the whole firmware in virtual time,
// opened from Settings > Debug apps, against the co-processor model's
// console tests: what they type (the lines the model received), the
// counters they show at the model's packet error rate (golden screens,
// TAVO_UPDATE_GOLDEN=1 writes them anew), their failures, how they end.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>

#include "board/coprocessor/host_coprocessor_radio_test.h"
#include "console/host_console.h"
#include "debug_firmware.h"
#include "firmware_console.h"
#include "kova/core/memmgr.h"
#include "log_line.h"
#include "soc/host_chip.h"

using namespace debug_firmware;

namespace {

constexpr int kRestarted = kHostExitResetBase + HostResetSoftware;
const std::string kBle = log_line('I', "BlePerTest");
const std::string kWifi = log_line('I', "WifiPerTest");

size_t typed(const std::string& line) {
  const std::vector<std::string> lines = host_coprocessor_console_lines();
  return size_t(std::count(lines.begin(), lines.end(), line));
}

// The lines typed since the `from`th, in order.
std::vector<std::string> typed_since(size_t from) {
  const std::vector<std::string> lines = host_coprocessor_console_lines();
  return {lines.begin() + long(std::min(from, lines.size())), lines.end()};
}

// A run of the model's radio ends by itself after its packets; then the
// screens settle with the last counters.
void until_run_done() {
  ASSERT_TRUE(firmware_run_until([] { return host_coprocessor_radio_test_running(); }, 2000)) << "no run started";
  ASSERT_TRUE(firmware_run_until([] { return !host_coprocessor_radio_test_running(); }, 15000)) << "the run goes on";
  ASSERT_TRUE(firmware_run_until_screens_still(500, 5000));
}

// The row `index` of the settings list stepped once with the encoder.
void step_row(int index, int delta) {
  for (int i = 0; i < index; ++i) turn(+1, 100);
  click(HostCoprocessorButtonOk);
  turn(delta);
  click(HostCoprocessorButtonBack);
  for (int i = 0; i < index; ++i) turn(-1, 100);
}

// The restart ends the child with the reset's status, which would hide a
// failure seen before it.
void before_restart() {
  if (!::testing::Test::HasFailure()) return;
  std::fprintf(stderr, "%s", firmware_log().c_str());
  std::fflush(nullptr);
  _exit(1);
}

// Back leaves; the device restarts (the run ends in the reset).
void leave_and_restart(size_t from) {
  before_restart();
  click(HostCoprocessorButtonBack);
  EXPECT_NE(firmware_wait_logged(kBle + "Exit test\r\n", 2000, from), std::string::npos);
  kernel_run_for(5000);
  ADD_FAILURE() << "the device did not restart";
}

using PerTestsTest = DebugFirmwareTest;

}  // namespace

// A burst on Tx shows 1000 sent; a Long Start stops it; on Rx the model's
// 10% error rate shows as 100 failed and 900 passed; Back stops, Back
// leaves and the device restarts.
TEST_F(PerTestsTest, BlePerTestRunsTxAndRxWithTheSettingsAndRestartsOnExit) {
  run(
      [] {
        host_coprocessor_radio_test_set_error_rate(10);
        const size_t at = open_debug_app("Ble PER Test");
        if (HasFatalFailure()) return;
        expect_screens_golden(GOLDEN_DIR, "ble-per-settings");

        hold(HostCoprocessorButtonStart);
        EXPECT_TRUE(firmware_logged(kBle + "Init test\r\n", at));
        until_run_done();
        if (HasFatalFailure()) return;
        expect_screens_golden(GOLDEN_DIR, "ble-per-tx");
        EXPECT_EQ(typed_since(0),
                  (std::vector<std::string>{"ble_per_test", "channel 0", "phy_rate 1", "payload_len 32",
                                            "payload_type 0", "mode 0", "hopping 0", "tx_power 127", "tx"}));

        hold(HostCoprocessorButtonStart);  // stops
        EXPECT_TRUE(firmware_logged(kBle + "Stop test\r\n", at));
        EXPECT_EQ(typed("stop"), 1u);
        expect_screens_golden(GOLDEN_DIR, "ble-per-settings");

        step_row(1, +1);  // Mode
        EXPECT_TRUE(firmware_logged(kBle + "Mode set: Rx\r\n", at));
        const size_t before = host_coprocessor_console_lines().size();
        hold(HostCoprocessorButtonStart);
        EXPECT_TRUE(firmware_logged(kBle + "Start test\r\n", at)) << "the console module was set up again";
        until_run_done();
        if (HasFatalFailure()) return;
        EXPECT_EQ(typed_since(before).back(), "rx");
        expect_screens_golden(GOLDEN_DIR, "ble-per-rx-10pct");

        click(HostCoprocessorButtonBack, 1000);  // stops (keys wait while it does)
        EXPECT_TRUE(firmware_logged(kBle + "Stop test\r\n", firmware_log().find(kBle + "Start test\r\n")));
        EXPECT_EQ(typed("stop"), 2u);
        EXPECT_EQ(typed("exit"), 0u);
        leave_and_restart(at);
      },
      [] {}, kRestarted);
}

// A co-processor whose test never says "start_app:": the start fails after
// 5 s, the list stays, and leaving still restarts the device.
TEST_F(PerTestsTest, BlePerTestInitFailsWhenTheTestNeverStarts) {
  run(
      [] {
        host_coprocessor_radio_test_set_silent(true);
        const size_t at = open_debug_app("Ble PER Test");
        if (HasFatalFailure()) return;
        hold(HostCoprocessorButtonStart, 0);
        const size_t init = firmware_wait_logged(kBle + "Init test\r\n", 2000, at);
        ASSERT_NE(init, std::string::npos);
        const uint64_t since = firmware_now_ms();
        ASSERT_NE(firmware_wait_logged(log_line('E', "BlePerTest", "Init test failed\r\n"), 8000, init),
                  std::string::npos);
        EXPECT_GE(firmware_now_ms() - since, 5000u);
        EXPECT_EQ(typed("ble_per_test"), 1u);
        EXPECT_EQ(typed("stop"), 1u);
        kernel_run_for(1000);
        expect_screens_golden(GOLDEN_DIR, "ble-per-settings");
        leave_and_restart(at);
      },
      [] {}, kRestarted);
}

// The bridge is held by the device's own console ("sl_cli"): the start
// fails at once with "Init test failed" and the application stays usable.
TEST_F(PerTestsTest, BlePerTestInitFailsWhenTheConsoleBridgeIsInUse) {
  run(
      [] {
        const size_t at = open_debug_app("Ble PER Test");
        if (HasFatalFailure()) return;
        firmware_console_type_until("", "\r\n>: ", 5000);
        firmware_console_type_until("sl_cli\r", "917>: ", 5000);
        const size_t from = firmware_log().size();
        hold(HostCoprocessorButtonStart);
        EXPECT_NE(firmware_wait_logged(log_line('E', "BlePerTest", "Init test failed\r\n"), 1000, from),
                  std::string::npos);
        EXPECT_EQ(typed("ble_per_test"), 0u);
        hold(HostCoprocessorButtonStart);  // a second try fails the same way
        EXPECT_NE(firmware_wait_logged(log_line('E', "BlePerTest", "Init test failed\r\n"), 1000, from + 1),
                  std::string::npos);
        expect_screens_golden(GOLDEN_DIR, "ble-per-settings");
        leave_and_restart(at);
      },
      [] { host_console_open(-1, -1, nullptr); }, kRestarted);
}

// Rx types "rx 1000" after the settings and the 10% error rate shows as
// 100 failed and 900 passed; Back stops ("tx_stop", "exit"), Back leaves
// without a restart. Every start sets the console up anew: Tx types
// "tx_start" after a second "wifi_rf_test".
TEST_F(PerTestsTest, WifiPerTestRunsRxAndTxEachStartAnewAndLeavesWithoutRestart) {
  run([] {
    host_coprocessor_radio_test_set_error_rate(10);
    const size_t at = open_debug_app("WiFi PER Test");
    if (HasFatalFailure()) return;
    expect_screens_golden(GOLDEN_DIR, "wifi-per-settings");
    step_row(1, +1);  // Mode
    EXPECT_TRUE(firmware_logged(kWifi + "Mode set: Rx\r\n", at));

    hold(HostCoprocessorButtonStart);
    until_run_done();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(firmware_logged(kWifi + "Start test\r\n", at));
    EXPECT_EQ(typed_since(0), (std::vector<std::string>{"wifi_rf_test", "set_power 127", "set_rate 6", "set_channel 1",
                                                        "set_mode burst", "rx 1000"}));
    expect_screens_golden(GOLDEN_DIR, "wifi-per-rx-10pct");

    click(HostCoprocessorButtonBack, 2000);  // stops
    EXPECT_TRUE(firmware_logged(kWifi + "Stop test\r\n", at));
    EXPECT_EQ(typed_since(6), (std::vector<std::string>{"tx_stop", "exit"}));
    expect_screens_golden(GOLDEN_DIR, "wifi-per-settings-rx");

    step_row(1, -1);  // Tx again
    hold(HostCoprocessorButtonStart);
    kernel_run_for(1000);
    EXPECT_EQ(typed("wifi_rf_test"), 2u);
    EXPECT_EQ(typed_since(8).back(), "tx_start");
    EXPECT_TRUE(host_coprocessor_radio_test_running());
    hold(HostCoprocessorButtonStart, 2000);  // stops
    EXPECT_FALSE(host_coprocessor_radio_test_running());
    EXPECT_EQ(typed("exit"), 2u);

    click(HostCoprocessorButtonBack);
    EXPECT_TRUE(firmware_logged(kWifi + "Exit test\r\n", at));
    EXPECT_TRUE(ended(at));
  });
}

// A silent test: "Start test failed", the module torn down again, and the
// application still leaves on Back.
TEST_F(PerTestsTest, WifiPerTestStartFailsWhenTheTestNeverStarts) {
  run([] {
    host_coprocessor_radio_test_set_silent(true);
    const size_t at = open_debug_app("WiFi PER Test");
    if (HasFatalFailure()) return;
    hold(HostCoprocessorButtonStart, 0);
    const uint64_t since = firmware_now_ms();
    ASSERT_NE(firmware_wait_logged(log_line('E', "WifiPerTest", "Start test failed\r\n"), 8000, at), std::string::npos);
    EXPECT_GE(firmware_now_ms() - since + 1200, 5000u);
    kernel_run_for(2000);
    EXPECT_EQ(typed_since(0), (std::vector<std::string>{"wifi_rf_test", "tx_stop", "exit"}));
    expect_screens_golden(GOLDEN_DIR, "wifi-per-settings");
    click(HostCoprocessorButtonBack);
    EXPECT_TRUE(ended(at));
  });
}

namespace {

class PerTestsStopTest : public DebugFirmwareTest, public ::testing::WithParamInterface<OutsideStop> {};

// The co-processor's console through the device's own: the bridge is free.
void expect_bridge_free() {
  EXPECT_NE(firmware_console_type_until("sl_cli\r", "917>: ", 5000).find("917>: "), std::string::npos);
  firmware_console_type_until("exit\r", "\r\n>: ", 5000);
}

}  // namespace

// Stopped from outside during a Tx run, twice: each stop types "tx_stop"
// and "exit" and ends the connection, so the second start sets the module
// up anew, the firmware heap's free figure is back where the first stop
// left it (a few blocks aside), and the device's own console reaches the
// co-processor's.
TEST_P(PerTestsStopTest, WifiPerTestStoppedFromOutsideTearsTheConsoleModuleDown) {
  const OutsideStop how = GetParam();
  run(
      [how] {
        size_t at = open_debug_app("WiFi PER Test");
        if (HasFatalFailure()) return;
        console_ready();
        size_t free_after_stop = 0;
        for (int round = 0; round < 2; ++round) {
          SCOPED_TRACE(round);
          if (round > 0) at = open_from_settings("WiFi PER Test");
          const size_t before = host_coprocessor_console_lines().size();
          hold(HostCoprocessorButtonStart);
          ASSERT_TRUE(firmware_run_until([] { return host_coprocessor_radio_test_running(); }, 2000));
          EXPECT_EQ(typed_since(before).front(), "wifi_rf_test");
          ASSERT_TRUE(stop_from_outside(how, at));
          EXPECT_FALSE(host_coprocessor_radio_test_running());
          const std::vector<std::string> after = typed_since(before);
          ASSERT_GE(after.size(), 2u);
          EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
                    (std::vector<std::string>{"tx_stop", "exit"}));
          kernel_run_for(2000);  // Settings' first screen
          ASSERT_FALSE(firmware_logged("[CRASH]", at));
          if (round == 0) {
            free_after_stop = memmgr_get_free_heap();
          } else {
            // Services allocate meanwhile too, a few blocks' worth; one run's
            // console module was some 10 KB.
            EXPECT_NEAR(double(memmgr_get_free_heap()), double(free_after_stop), 256) << "heap lost by the second run";
          }
        }
        expect_bridge_free();
      },
      [] { host_console_open(-1, -1, nullptr); });
}

// Stopped from outside during a Tx run: "stop" and "exit" are typed before
// the device restarts, as it does on every end of this test (the restart
// ends the run, so its end hook looks).
TEST_P(PerTestsStopTest, BlePerTestStoppedFromOutsideStopsTheTestBeforeTheRestart) {
  const OutsideStop how = GetParam();
  run(
      [how] {
        open_debug_app("Ble PER Test");
        if (HasFatalFailure()) return;
        if (how == OutsideStop::LoaderKill) console_ready();
        hold(HostCoprocessorButtonStart);
        ASSERT_TRUE(firmware_run_until([] { return host_coprocessor_radio_test_running(); }, 2000));
        before_restart();
        host_chip_set_end_hook([] {
          if (typed("stop") == 1 && typed("exit") == 1 && !firmware_logged("[CRASH]")) return;
          std::fprintf(stderr, "restarted with the console module still running\n%s", firmware_log().c_str());
          std::fflush(nullptr);
          _exit(1);
        });
        request_outside_stop(how);
        kernel_run_for(5000);
        ADD_FAILURE() << "the device did not restart";
      },
      [how] {
        if (how == OutsideStop::LoaderKill) host_console_open(-1, -1, nullptr);
      },
      kRestarted);
}

INSTANTIATE_TEST_SUITE_P(Ways, PerTestsStopTest, ::testing::Values(OutsideStop::Switch, OutsideStop::LoaderKill),
                         outside_stop_name);
