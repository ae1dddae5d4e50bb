// The device's console commands in the whole firmware, in virtual time: the
// console connection of the simulated board carries the lines, and the
// simulated chip, co-processor and card show what the commands did. Three
// boots share one data folder, so that the debug flag, the OTP area and a
// factory reset are seen across resets.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "board/coprocessor/host_coprocessor_lights.h"
#include "console/host_console.h"
#include "firmware_child.h"
#include "firmware_console.h"
#include "firmware_screens.h"
#include "pipe_terminal.h"
#include "soc/host_chip.h"

namespace {

constexpr const char* kPrompt = "\r\n>: ";

std::string escaped(const std::string& text) { return firmware_console_escaped(text); }
std::string& console_output() { return firmware_console_output(); }
std::string type_until(const std::string& keys, const std::string& until, uint64_t max_ms = 20'000) {
  return firmware_console_type_until(keys, until, max_ms);
}

// A command line's output: what comes between its echo and the next prompt.
std::string run(const std::string& line, uint64_t max_ms = 20'000) {
  const std::string out = type_until(line + "\r", kPrompt, max_ms);
  const std::string echo = line + "\r\n";
  EXPECT_EQ(out.substr(0, echo.size()), echo) << escaped(out);
  if (out.size() < echo.size() + 5) return "";
  return out.substr(echo.size(), out.size() - echo.size() - 5);
}

std::string not_a_command(const std::string& name) {
  return "\033[31mcould not find command `" + name + "`, try `help`\033[0m";
}

const std::string kSysctlUsage = "Usage:\r\nsysctl <cmd>\r\nCmd list:\r\n\tdebug - enables or disables debug mode\r\n";
const std::string kSysctlDebugUsage = kSysctlUsage + "\tstorage_bkp_unlock - locks or unlocks backup storage\r\n";
const std::string kGpioUsage =
    "Usage:\r\ngpio <pin_name> <0|1>\t - Set gpio value\r\nPins: en_back_disp, en_front_disp, en_audio\r\n";
const std::string kOtpProgramUsage =
    "Usage:\r\notp program <OTP1/OTP2/OTP3/OTP4> <data: 1 to 128 bytes in hex, 0-9 and A-F>\r\n";
const std::string kOtp3 = "DE AD BE EF 01 FF FF FF FF FF FF FF FF FF FF FF \r\n" + [] {
  std::string rest;
  for (int i = 0; i < 7; i++) rest += "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \r\n";
  return rest;
}();

// Runs until the shell's first prompt.
void boot_to_prompt() {
  console_output().clear();
  type_until("", kPrompt, 30'000);
}

class CliT52FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "cli-t52-firmware-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    make_firmware_folder(TAVOBAR_SIM, dir_);
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  void boot(const std::function<void()>& body, int expected_status = 0) {
    run_firmware_child(
        dir_, nullptr, body, [] { host_console_open(-1, -1, nullptr); }, expected_status);
  }
  std::string dir_;
};

TEST_F(CliT52FirmwareTest, EveryDeviceCommandFromTheConsoleAcrossResets) {
  if (HasFatalFailure()) return;
  boot([] {
    boot_to_prompt();
    // An image stays above the screen until Ctrl+C.
    firmware_run_until([] { return false; }, 500);
    // The image's rows only: the welcome below goes on fading and blinking.
    auto image_rows = [] {
      const std::string text = firmware_back_text();
      size_t at = 0;
      for (int line = 0; line < 16 && at != std::string::npos; ++line) at = text.find('\n', at + 1);
      return text.substr(0, at);
    };
    const std::string screen = image_rows();
    type_until("display back show /ext/apps_assets/tavo/images/rest_done_72x16.bin\r", "72x16.bin\r\n");
    EXPECT_TRUE(firmware_run_until([&] { return image_rows() != screen; }, 3000)) << firmware_now_ms();
    const std::string image = image_rows();
    firmware_run_until([] { return false; }, 1000);
    EXPECT_EQ(image_rows(), image);
    EXPECT_FALSE(firmware_console_has(">: ")) << escaped(console_output());
    EXPECT_EQ(type_until("\x03", kPrompt), "\r\n>: ");
    EXPECT_TRUE(firmware_run_until([&] { return image_rows() == screen; }, 3000));

    // The debug commands come and go with the flag, at once.
    EXPECT_EQ(run("gpio"), not_a_command("gpio"));
    EXPECT_EQ(run("sysctl"), kSysctlUsage);
    EXPECT_EQ(run("sysctl storage_bkp_unlock 1"), kSysctlUsage);
    EXPECT_EQ(run("sysctl debug 2"), "sysctl debug: illegal option -- 2\r\nusage: sysctl debug <1|0>");
    EXPECT_EQ(run("sysctl debug"), "sysctl debug: illegal option -- \r\nusage: sysctl debug <1|0>");
    EXPECT_EQ(run("sysctl debug 1"), "Debug enabled.");
    EXPECT_EQ(run("sysctl"), kSysctlDebugUsage);
    EXPECT_EQ(run("gpio"), kGpioUsage);
    const std::string denied = run("storage mkdir /bkp/cli_test");
    EXPECT_NE(denied, "");
    EXPECT_EQ(run("sysctl storage_bkp_unlock 1"), "Backup storage unlocked.");
    EXPECT_EQ(run("storage mkdir /bkp/cli_test"), "");
    EXPECT_EQ(run("sysctl storage_bkp_unlock 0"), "Backup storage locked.");
    EXPECT_EQ(run("storage mkdir /bkp/cli_test2"), denied);
    EXPECT_EQ(run("sysctl storage_bkp_unlock x"),
              "sysctl storage_bkp_unlock: illegal option -- x\r\nusage: sysctl storage_bkp_unlock <1|0>");

    EXPECT_EQ(run("gpio en_back_disp 1"), "Pin en_back_disp => 1");
    EXPECT_TRUE(host_chip_pin_level(host_pin('A', 0)));
    EXPECT_EQ(run("gpio en_back_disp 0"), "Pin en_back_disp => 0");
    EXPECT_FALSE(host_chip_pin_level(host_pin('A', 0)));
    EXPECT_EQ(run("gpio en_back_disp 2"), kGpioUsage);
    EXPECT_EQ(run("gpio en_nothing 1"), kGpioUsage);

    // OTP: the usage for lower case, then a write after a "y" (other keys
    // are ignored).
    EXPECT_EQ(run("otp program OTP3 ab"), kOtpProgramUsage);
    EXPECT_EQ(run("otp program OTP5 AB"), kOtpProgramUsage);
    EXPECT_EQ(run("otp dump"), "Usage:\r\notp dump <OTP1/OTP2/OTP3/OTP4>\r\n");
    EXPECT_EQ(run("otp"),
              "Usage:\r\notp <cmd>\r\nCmd list:\r\n\tdump - dump OTP content\r\n"
              "\tprogram - program OTP\r\n");
    type_until("otp program OTP3 DEADBEEF01\r", "Are you sure? y/n\r\n");
    EXPECT_EQ(type_until("qy", kPrompt), "Programming OTP...\r\nDone\r\n\r\n>: ");
    type_until("otp program OTP4 AA\r", "Are you sure? y/n\r\n");
    EXPECT_EQ(type_until("N", kPrompt), "\r\nCancelled.\r\n>: ");
    EXPECT_EQ(run("otp dump OTP3"), kOtp3);

    // The clock.
    EXPECT_EQ(run("date 2025-06-01 12:30:00"),
              "Invalid datetime format, use `%Y-%m-%d %H:%M:%S %u`. sscanf 6 2025-06-01 12:30:00");
    EXPECT_EQ(run("date 2025-13-01 12:30:00 7"), "Invalid datetime data");
    EXPECT_EQ(run("date 2025-257-01 12:30:00 7"), "Invalid datetime data");
    EXPECT_EQ(run("date 2026-03-04 05:06:07 3"), "New datetime is: 2026-03-04 05:06:07 3");
    EXPECT_TRUE(std::regex_match(run("date"), std::regex("2026-03-04 05:06:0[7-9] 3"))) << console_output();

    // Displays: the stored setting is kept on the card.
    // Past the range: the top of it, and the user is told so.
    EXPECT_EQ(run("display front brightness 150"), "Brightness 150 is past the range 0-100 (or auto): set to 100\r\n");
    firmware_run_until([] { return false; }, 500);  // the service writes its file
    EXPECT_NE(run("storage read /ext/apps_data/front_display/config.json").find("\"brightness\":\t100\n"),
              std::string::npos);
    EXPECT_EQ(run("display front brightness -1"), "Error! Unable to parse '-1' as brightness value ");
    EXPECT_EQ(run("display back brightness x"), "Error! Unable to parse 'x' as brightness value ");
    EXPECT_EQ(run("display back brightness 40"), "");
    EXPECT_EQ(run("display side brightness 40"),
              "Incorect arguments\r\nUsage: display <front|back> <action> <action_args>\r\nActions:\r\n"
              "\tshow <path_file> - show image from path_file\r\n"
              "\tbrightness <0-100|auto> - set display brightness value or 'auto'\r\n");
    EXPECT_EQ(run("display back show /ext/none.bin"), "Error! File not found '/ext/none.bin'");
    EXPECT_EQ(run("display back show /ext/apps_data/settings/name.txt"),
              "Error! Unable to set '/ext/apps_data/settings/name.txt' as image source");

    // Status lights, as the co-processor got them.
    EXPECT_EQ(run("status_lights 10 20 30"), "");
    EXPECT_TRUE(firmware_run_until(
        [] {
          const HostCoprocessorLights lights = host_coprocessor_lights_state();
          return lights.preset == HostLightsPresetStaticColor && lights.color == HostLightsRgb{10, 20, 30};
        },
        2000))
        << host_coprocessor_lights_describe(host_coprocessor_lights_state());
    EXPECT_EQ(run("status_lights 10 20 256"), "Usage:\r\nstatus_lights <0-255> <0-255> <0-255>\r\n");
    EXPECT_EQ(run("status_lights 10 20"), "Usage:\r\nstatus_lights <0-255> <0-255> <0-255>\r\n");

    // The light sensor in the simulated room (500 lux).
    EXPECT_TRUE(
        std::regex_match(run("light_sensor"), std::regex("data0: \\d+\r\ndata1: \\d+\r\nlux  : 49\\d\\.\\d\\d\r\n")))
        << console_output();

    // Sound.
    EXPECT_EQ(run("audio"), "");
    EXPECT_EQ(run("audio start"), "");
    EXPECT_EQ(run("audio start /ext/none.snd"), "File /ext/none.snd does not exist\r\n");
    // The amplifier is on while a sound plays.
    EXPECT_EQ(run("audio start /ext/apps_assets/tavo/sounds/session_completed.snd"), "");
    EXPECT_TRUE(firmware_run_until([] { return host_chip_pin_level(host_pin('C', 7)); }, 500));
    EXPECT_EQ(run("audio stop"), "");
    EXPECT_TRUE(firmware_run_until([] { return !host_chip_pin_level(host_pin('C', 7)); }, 500));
    EXPECT_EQ(run("audio play"), "Invalid command play\r\nUsage:\r\naudio start <path>\r\naudio stop\r\n");

    // The co-processor's console, asked by device_info and reached by sl_cli.
    const std::string info = run("device_info");
    for (const char* line : {"name                          : TAVO Bar\r\n",
                             "u5_hardware_uid               : ", "u5_firmware_target            : 52\r\n",
                             "firmware_version: ", "sl_intercom_status            : ok\r\n"}) {
      EXPECT_NE(info.find(line), std::string::npos) << line << escaped(info);
    }
    type_until("sl_cli\r", "917>: ");
    EXPECT_NE(type_until("version\r", "917>: ").find("version\r\n"), std::string::npos);
    type_until("exit\r", kPrompt);

    EXPECT_EQ(run("storage mkdir /ext/keep"), "");
  });
  if (HasFatalFailure()) return;
  boot(
      [] {
        boot_to_prompt();
        // The flag outlived the reset: the commands are there from the start.
        EXPECT_EQ(run("gpio"), kGpioUsage);
        EXPECT_EQ(run("otp dump OTP3"), kOtp3);
        type_until("otp program OTP3 00\r", "Are you sure? y/n\r\n");
        EXPECT_EQ(type_until("Y", kPrompt), "Programming OTP...\r\nProgramming error\r\n\r\n>: ");
        type_until("factory_reset\r", "Are you sure? y/n\r\n");
        EXPECT_EQ(type_until("n", kPrompt), "\r\nCancelled.\r\n>: ");
        type_until("factory_reset\r", "Are you sure? y/n\r\n");
        EXPECT_EQ(type_until("y", "Rebooting...\r\n", 120'000),
                  "Performing factory reset...\r\nFormat EMMC...\r\nEMMC was successfully formatted.\r\n"
                  "Done\r\nRebooting...\r\n");
        firmware_run_until([] { return false; }, 5000);
        ADD_FAILURE() << "no reset";
      },
      kHostExitResetBase + HostResetSoftware);
  if (HasFatalFailure()) return;
  boot([] {
    boot_to_prompt();
    // A fresh non-volatile block and an empty card; the OTP area stays.
    EXPECT_EQ(run("gpio"), not_a_command("gpio"));
    EXPECT_EQ(run("storage stat /ext/keep"), "Storage error: file/dir not exist\r\n");
    EXPECT_EQ(run("sysctl debug 1"), "Debug enabled.");
    EXPECT_EQ(run("otp dump OTP3"), kOtp3);
  });
}

}  // namespace
