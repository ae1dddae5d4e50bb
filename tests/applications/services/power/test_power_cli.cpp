// The console command "power" as a user at the console sees it, over the
// service and the board's charger model.
#include "cli/cli_registry.h"
#include "pipe_terminal.h"
#include "power_fixture.h"

using testing::ExitedWithCode;

namespace {

// Types commands at a console and compares the answers to the character, with the power service
// and the charger model behind them. with_console builds on with_power: the service starts first,
// then a registry with the power command alone, then a terminal on that registry, and the body
// gets both the service and the terminal. Commands that should change the hardware are checked in
// the charger's registers or the co-processor's list of starts. Those that end the run are tried
// in a child process and judged by its exit code.
class PowerCliTest : public PowerTest {
 protected:
  void with_console(const Bq25798Supply& supply, std::function<void(Power*, PipeTerminal&)> body,
                    uint64_t max_ms = 60'000) {
    with_power(
        supply,
        [&](Power* power) {
          CliRegistry* registry = cli_registry_alloc();
          cli_registry_add_command_ex(registry, "power", CliCommandFlagDefault, power_cli_command, nullptr, 2048);
          {
            // The inner scope ends the terminal before the registry it works on is freed.
            PipeTerminal terminal(registry);
            // Takes the first prompt off the stream, so the body starts at a console that is ready
            // for input.
            terminal.read_until(">: ");
            body(power, terminal);
          }
          cli_registry_free(registry);
        },
        max_ms);
  }
};

TEST_F(PowerCliTest, InfoShowsTheLiveFigures) {
  Bq25798Supply supply = battery_only(500);
  with_console(supply, [&](Power*, PipeTerminal& terminal) {
    // Lets the one-second read-out fill in the figures; before it there is nothing live to show.
    kova_delay_ms(1500);
    const std::string out = terminal.run("power info");
    const std::string head =
        "state                         : discharging\r\n"
        "BAT.level                     : 50%\r\n"
        "BAT.voltage                   : 3707 mV\r\n"
        "BAT.current                   : -300 mA\r\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    for (const char* line : {"BAT.NTC                       : 59.2%\r\n", "USB.voltage                   : 0 mV\r\n",
                             "USB.current_limit             : 500 mA\r\n", "charger.enabled               : 1\r\n",
                             "charger.current_limit         : 1500 mA\r\n", "charger.temperature           : 35.0C\r\n",
                             "charger.status_raw            : 00, 00, 01, 00, 00\r\n",
                             "charger.fault_raw             : 00, 00\r\n", "charger.fault.THERM_SHUT      : 0\r\n"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // Four lines are compared in the head and nine are searched for above. The count covers the
    // other thirteen, so a line added or dropped is noticed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 26);
  });
}

TEST_F(PowerCliTest, AFullBatteryShowsCharged) {
  Bq25798Supply supply;
  supply.charge_permille = 1000;
  with_console(supply, [&](Power*, PipeTerminal& terminal) {
    kova_delay_ms(3000);
    const std::string out = terminal.run("power info");
    // Names are padded to 30 columns: 30 + 2 for the colon and space + 7 for the word + 2 for the
    // line end = 41. Taking in the line end makes sure that nothing follows the word.
    EXPECT_EQ(out.substr(0, 41), "state                         : charged\r\n") << out;
    EXPECT_NE(out.find("BAT.level                     : 100%"), std::string::npos) << out;
  });
}

TEST_F(PowerCliTest, UsageAndBadArgumentsChangeNothing) {
  with_console(Bq25798Supply{}, [&](Power*, PipeTerminal& terminal) {
    const std::string usage =
        "Usage:\r\npower <cmd> <args>\r\nCmd list:\r\n\tinfo\t - power information\r\n"
        "\toff\t - shutdown power\r\n\treboot\t - reboot\r\n\tboot\t - reboot to DFU bootloader\r\n"
        "\tch\t - charge on/off\r\n\tch_current\t - charge current limit\r\n\tpd_info\t - USB PD info\r\n"
        "\tpd_set\t - Request USB PD profile\r\n";
    EXPECT_EQ(terminal.run("power"), usage);
    EXPECT_EQ(terminal.run("power what"), usage);
    // A known subcommand with a bad value gets its own short usage, where an unknown one gets the
    // whole list.
    EXPECT_EQ(terminal.run("power ch 2"), "power ch: illegal option -- 2\r\nusage: power ch <1|0>\r\n");
    EXPECT_EQ(terminal.run("power ch_current 0"),
              "power ch_current: illegal option -- 0\r\nusage: power ch_current <ma>\r\n");
    // One above the highest limit allowed, 1500 mA, which is also the start-up setting.
    EXPECT_EQ(terminal.run("power ch_current 1501"),
              "power ch_current: illegal option -- 1501\r\nusage: power ch_current <ma>\r\n");
    EXPECT_EQ(terminal.run("power pd_set 20001"),
              "power pd_set: illegal option -- 20001\r\nusage: power pd_set <mv>\r\n");
    // The upper bound itself is accepted; 20001 just above was not.
    EXPECT_EQ(terminal.run("power pd_set 20000"), "");
    // With the word missing, the message has nothing to quote after the dashes.
    EXPECT_EQ(terminal.run("power boot"), "power boot: illegal option -- \r\nusage: power boot <u5|917>\r\n");
    EXPECT_EQ(terminal.run("power reboot now"),
              "power reboot: illegal option -- now\r\nusage: power reboot <sw|hw|u5|917>\r\n");
    EXPECT_EQ(bq25798_model_register(charger_, 0x0F) & 0x20, 0x20);  // still charging
    EXPECT_EQ(bq25798_model_register(charger_, 0x04), 150);
    // Valid values do change the registers, as the checks after the console show, so the unchanged
    // ones above were not due to a console that reaches nothing.
    EXPECT_EQ(terminal.run("power ch 0"), "");
    EXPECT_EQ(terminal.run("power ch_current 1000"), "");
  });
  EXPECT_EQ(bq25798_model_register(charger_, 0x0F) & 0x20, 0);
  EXPECT_EQ(bq25798_model_register(charger_, 0x04), 100);
}

TEST_F(PowerCliTest, RebootWithoutAWordResetsBothProcessors) {
  EXPECT_EXIT(with_console(Bq25798Supply{},
                           [](Power*, PipeTerminal& terminal) {
                             // The reset ends the child before another prompt could come, so the
                             // line is typed without reading an answer. The delay gives the reset
                             // time to happen.
                             terminal.type("power reboot\r");
                             kova_delay_ms(1000);
                           }),
              ExitedWithCode(kHostExitResetBase + HostResetSoftware), "");
  with_console(Bq25798Supply{}, [](Power*, PipeTerminal& terminal) {
    EXPECT_EQ(terminal.run("power reboot 917"), "");
    EXPECT_EQ(terminal.run("power boot 917"), "");
  });
  // One list holds both starts in order, so reboot leads to the application and boot to the
  // bootloader. The child's run above is a separate process and adds nothing here.
  EXPECT_EQ(host_board_coprocessor_boots(), "app bootloader");
}

TEST_F(PowerCliTest, OffWaitsForUsbToGoThenCutsThePower) {
  EXPECT_EXIT(with_console(Bq25798Supply{},
                           [&](Power*, PipeTerminal& terminal) {
                             terminal.type("power off\r");
                             // The command has to print this while USB is still in, and then keep
                             // waiting.
                             terminal.read_until("Disconnect USB for shutdown\r\n");
                             // Five seconds with the cable in: a shutdown that did not wait would
                             // end the child before "still on" is written.
                             kova_delay_ms(5000);
                             fprintf(stderr, "still on\n");
                             bq25798_model_set_usb(host_board_charger(), false);
                             // The power has to go within this time after the unplug. Otherwise
                             // "not off" is written, and the pattern, which wants "still on" as
                             // the last line of stderr, no longer matches.
                             kova_delay_ms(1200);
                             fprintf(stderr, "not off\n");
                           }),
              ExitedWithCode(kHostExitPowerOff), "still on\n$");
}

TEST_F(PowerCliTest, PdInfoBeforeAnyContract) {
  with_console(Bq25798Supply{}, [&](Power*, PipeTerminal& terminal) {
    // Asked without a delay, before the first read-out that sees charging has started the sink, so
    // the figures are still zero and no objects are listed.
    EXPECT_EQ(terminal.run("power pd_info"),
              "PD.cc_line                    : 0\r\n"
              "PD.passive_current_limit      : 0 mA\r\n"
              "PD.voltage                    : 0 mV\r\n"
              "PD.current                    : 0 mA\r\n"
              "PD.mode_id                    : 0\r\n"
              "PD.capabilities_number        : 0\r\n");
  });
}

}  // namespace

namespace {

TEST_F(PowerCliTest, PdInfoShowsTheContractAndTheSourcesObjects) {
  // Must be set before with_console, because with_power plugs the source in before it starts the
  // service.
  source_.kind = UsbPdSource5_9_Pps;
  with_console(Bq25798Supply{}, [&](Power*, PipeTerminal& terminal) {
    // One second until the sink starts, then half a second for the negotiation.
    kova_delay_ms(1500);
    EXPECT_EQ(terminal.run("power pd_info"),
              "PD.cc_line                    : 1\r\n"
              "PD.passive_current_limit      : 3000 mA\r\n"
              "PD.voltage                    : 9000 mV\r\n"
              "PD.current                    : 3000 mA\r\n"
              "PD.mode_id                    : 2\r\n"
              "PD.capabilities_number        : 3\r\n"
              "PD.cap_1                      : FIX 5000 mV 3000 mA\r\n"
              "PD.cap_2                      : FIX 9000 mV 3000 mA\r\n"
              "PD.cap_3                      : PPS 3300-11000 mV 3000 mA\r\n");
    // The PPS range on request, and the figures follow.
    EXPECT_EQ(terminal.run("power pd_set 7000"), "");
    // 7000 mV matches neither fixed object but lies within 3300-11000 mV, so the new contract must
    // come from object 3. The delay leaves time to agree on it.
    kova_delay_ms(100);
    const std::string out = terminal.run("power pd_info");
    EXPECT_NE(out.find("PD.voltage                    : 7000 mV\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PD.mode_id                    : 3\r\n"), std::string::npos) << out;
  });
}

}  // namespace
