// The power service against the board's charger and battery: start-up,
// the read-out and its filter, the battery states with their events over a
// whole discharge in virtual time, plug and unplug, the charge estimate,
// power-off and the six kinds of reboot.
#include <cmath>

#include "log_line.h"
#include "power/power_i.h"
#include "power_fixture.h"
#include "soc/host_soc_i2c.h"

using testing::ExitedWithCode;

namespace {

// Checks the power service through its public calls, the charger model's registers, the log and
// the published events. Service tests hand a body to with_power, which runs it in a test thread in
// virtual time; the delays inside a body are what let the service's periodic read-out happen
// between two steps. Checks placed after with_power read what the charger model and the log still
// hold. The charge estimate, the thermistor conversion and the battery state step are called
// directly, without the service. The default supply returned here has USB present, where
// battery_only does not.
Bq25798Supply on_usb() { return Bq25798Supply{}; }

TEST_F(PowerTest, StartConfiguresTheChargerAndPublishesTheRecord) {
  with_power(on_usb(), [&](Power* power) {
    EXPECT_TRUE(power_is_battery_ready(power));
    EXPECT_TRUE(power_is_usb_connected(power));
  });
  // The position moves on with each hit, so the lines must appear in this order. Once one is
  // missing, the position is npos and the later searches fail with it.
  size_t at = log().find(log_line("Power", "Configuring interrupt source"));
  ASSERT_NE(at, std::string::npos) << log();
  for (const char* line : {"Initializing charger", "Charger is ready", "Battery is present", "Running event loop"}) {
    at = log().find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << log();
  }
  EXPECT_EQ(bq25798_model_register(charger_, 0x10) & 7, 0);  // watchdog off
  EXPECT_EQ(bq25798_model_register(charger_, 0x2E), 0x80);   // ADC on
  // The limit registers count in steps of 10 mA and 10 mV. 1500 mA gives 150; 4200 mV gives 420 =
  // 0x1A4, of which the next check sees the low byte, 0xA4.
  EXPECT_EQ(bq25798_model_register(charger_, 0x04), 150);    // 1500 mA
  EXPECT_EQ(bq25798_model_register(charger_, 0x02), 0xA4);   // 4200 mV
}

TEST_F(PowerTest, AnAbsentChargerIsLoggedAndTheServiceRunsOn) {
  PowerInfo info{};
  // Starts as true so that only an answer from power_off can make it false.
  bool off = true;
  with_power(
      on_usb(),
      [&](Power* power) {
        // Spans two of the one-second read-outs, so a read error logged at each of them would show
        // up in the log checks below.
        kova_delay_ms(2500);
        power_get_info(power, &info);
        // Nothing can cut the power: the caller hears so (it was told true).
        off = power_off(power);
      },
      60'000, false);
  EXPECT_NE(log().find(log_line('E', "Power", "Charger is absent")), std::string::npos) << log();
  EXPECT_NE(log().find("Battery is not present"), std::string::npos);
  EXPECT_EQ(log().find("Charger read failed"), std::string::npos) << "an absent charger is not news every second";
  EXPECT_FALSE(off);
  // With the chip off the bus this figure cannot have been read from it; it is the same 1500 mA
  // that start-up sets on a charger that answers.
  EXPECT_EQ(info.charge_ilim_battery, 1500u);
}

TEST_F(PowerTest, SynchronousCallsAnswerOnTheLocksCompletionBit) {
  // Answered on another bit, every caller would sleep for ever.
  bool answered = false;
  with_power(
      on_usb(),
      [&](Power* power) {
        PowerInfo info{};
        power_get_info(power, &info);
        PowerPdInfo pd{};
        power_get_pd_info(power, &pd);
        power_charge_enable(power, false);
        power_set_charge_current(power, 1000);
        // Reached only when the four calls above have all returned. A caller left asleep would
        // leave the flag false when the time limit ends the run.
        answered = true;
      },
      5'000);
  EXPECT_TRUE(answered);
  EXPECT_EQ(bq25798_model_register(charger_, 0x0F) & 0x20, 0);  // EN_CHG off
  // 1000 mA in steps of 10 mA: the setting reached the charger and not only the service's own
  // copy.
  EXPECT_EQ(bq25798_model_register(charger_, 0x04), 100);
}

TEST_F(PowerTest, TheFirstReadOutTakesTheRawVoltageAndTheNextOnesFilter) {
  with_power(battery_only(500), [&](Power* power) {
    PowerInfo info{};
    // Long enough for the first one-second read-out. The voltage must match exactly, which a
    // filter starting from zero would not give.
    kova_delay_ms(1100);
    power_get_info(power, &info);
    EXPECT_EQ(info.voltage_battery, 3707.0f);
    EXPECT_EQ(info.current_battery, -300);
    EXPECT_EQ(info.charge, 50);
    bq25798_model_set_load_ma(charger_, 1300);  // 100 mV lower at once
    // One more read-out. The raw voltage is now 3607 mV and a tenth of the step is taken over: 0.9
    // * 3707 + 0.1 * 3607 = 3697 mV. A second read-out in this time would give 3688 mV and miss
    // the tolerance.
    kova_delay_ms(1000);
    power_get_info(power, &info);
    EXPECT_NEAR(info.voltage_battery, 3707.0f - 10.0f, 0.5f);
  });
}

TEST_F(PowerTest, AWholeDischargeGoesLowThenCriticalAndUsbBringsItBack) {
  uint64_t low_at = 0, critical_at = 0;
  with_power(
      battery_only(400),
      [&](Power* power) {
        // Drops the start-up events, so the list below holds only what the discharge causes.
        take_events();
        const uint32_t start = kova_get_tick();
        // Gives up after an hour of device time, less than the 4'000'000 ms allowed to with_power,
        // so a battery that stays out of Critical fails in the expectations below.
        while (count("CriticalStart") == 0 && kova_get_tick() - start < 3'600'000) {
          kova_delay_ms(1000);
          if (low_at == 0 && count("LowStart") != 0) low_at = kova_get_tick() - start;
        }
        critical_at = kova_get_tick() - start;
        std::vector<std::string> states;
        // ChargeAmount comes with the falling percentage, in numbers that do not matter here.
        // Without it the exact order of the state events can be compared: the old state stops
        // before the new one starts.
        for (const std::string& e : take_events()) {
          if (e != "ChargeAmount") states.push_back(e);
        }
        EXPECT_EQ(states, (std::vector<std::string>{"NormalStop", "LowStart", "LowStop", "CriticalStart"}));
        bq25798_model_set_usb(charger_, true);
        kova_delay_ms(2000);
        EXPECT_TRUE(power_is_usb_connected(power));
        std::vector<std::string> back;
        for (const std::string& e : take_events()) {
          if (e != "ChargeAmount") back.push_back(e);
        }
        // Charging leads from Critical straight to Normal, so no LowStart or LowStop may appear.
        // The connection is told before the charging state, and both before the battery state.
        EXPECT_EQ(back, (std::vector<std::string>{"UsbConnection", "ChargingState", "CriticalStop", "NormalStart"}));
      },
      4'000'000);
  // 300 mAh at 300 mA from 40 %: Low near a fifth left, Critical near a tenth.
  EXPECT_GT(low_at, 600'000u);
  // A full battery lasts an hour at this load, so one percent takes 36 s. From 40 % to 20 % is
  // 720'000 ms and to 10 % is 1'080'000 ms; the bounds leave room for the voltage thresholds and
  // the filter.
  EXPECT_LT(low_at, 900'000u);
  EXPECT_GT(critical_at, low_at + 200'000);
  EXPECT_LT(critical_at, 1'300'000u);
  EXPECT_NE(log().find("Battery state transition: Normal -> Low"), std::string::npos);
  EXPECT_NE(log().find("Battery state transition: Low -> Critical"), std::string::npos);
  EXPECT_NE(log().find("Battery state transition: Critical -> Normal"), std::string::npos);
}

TEST_F(PowerTest, ChargeEventsComeOnlyWhenTheFigureReadersSeeChanges) {
  // A load that jumps every half second moves the raw estimate each read-out
  // while the filtered figure hardly moves; an event for each raw change
  // told subscribers about changes they could not see.
  uint32_t changes = 0;
  with_power(
      battery_only(500),
      [&](Power* power) {
        kova_delay_ms(1500);
        PowerInfo info{};
        power_get_info(power, &info);
        uint8_t last = info.charge;
        take_events();
        for (int i = 0; i < 60; i++) {
          bq25798_model_set_load_ma(charger_, i % 2 ? 200 : 600);
          kova_delay_ms(500);
          // Two looks for each one-second read-out, so two changes of the figure cannot hide
          // behind one comparison.
          power_get_info(power, &info);
          if (info.charge != last) changes++;
          last = info.charge;
        }
        EXPECT_EQ(count("ChargeAmount"), changes);
      },
      120'000);
  // Keeps the equality above from being met by a figure that jumps at each read-out: the loop
  // lasts 60 * 500 ms = 30 s, about 30 read-outs.
  EXPECT_LT(changes, 10u);
}

TEST_F(PowerTest, PlugAndUnplugArePublishedAndSetTheInputLimit) {
  with_power(battery_only(600), [&](Power* power) {
    EXPECT_FALSE(power_is_usb_connected(power));
    bq25798_model_set_usb(charger_, true);
    // Far shorter than the read-out period, so the service has to react to the charger's interrupt
    // and not to its next poll.
    kova_delay_ms(10);
    EXPECT_TRUE(power_is_usb_connected(power));
    EXPECT_EQ(count("UsbConnection"), 1u);
    // The limit spans two registers, high byte first, in steps of 10 mA: 50 is 500 mA.
    EXPECT_EQ((bq25798_model_register(charger_, 0x06) << 8 | bq25798_model_register(charger_, 0x07)), 50);
    bq25798_model_set_usb(charger_, false);
    kova_delay_ms(10);
    EXPECT_FALSE(power_is_usb_connected(power));
    EXPECT_EQ(count("UsbConnection"), 2u);
  });
  // VBUS present, power good and the VBUS status, at least.
  const size_t at = log().find("Charger Interrupt flags: 0000");
  ASSERT_NE(at, std::string::npos) << log();
  // The text before the number is 25 characters long, and eight hex digits follow. 0x1009 picks
  // bits 0, 3 and 12; other bits may be set as well.
  EXPECT_EQ(std::stoul(log().substr(at + 25, 8), nullptr, 16) & 0x1009u, 0x1009u);
  EXPECT_NE(log().find("\tVbus present"), std::string::npos);
}

TEST_F(PowerTest, ABatteryFaultIsPublished) {
  with_power(on_usb(), [&](Power* power) {
    kova_delay_ms(1500);
    // With the start-up events gone, the counts of one below belong to the fault and its end. Each
    // wait of a second lets one read-out see the new condition.
    take_events();
    bq25798_model_set_battery_fault(charger_, Bq25798BatteryFaultRemoved);
    kova_delay_ms(1000);
    EXPECT_FALSE(power_is_battery_ready(power));
    EXPECT_EQ(count("NotPresent"), 1u);
    bq25798_model_set_battery_fault(charger_, Bq25798BatteryFaultNone);
    kova_delay_ms(1000);
    EXPECT_TRUE(power_is_battery_ready(power));
    EXPECT_EQ(count("Present"), 1u);
    // Hot: charging stops.
    bq25798_model_set_battery_fault(charger_, Bq25798BatteryFaultHot);
    kova_delay_ms(1000);
    PowerInfo info{};
    power_get_info(power, &info);
    EXPECT_FALSE(info.is_charging);
    // The info holds the thermistor's raw reading, which has to be converted before it can be
    // compared in degrees.
    EXPECT_LT(power_get_temperature_battery_celsius(info.temperature_battery), 100.0f);
    EXPECT_GT(power_get_temperature_battery_celsius(info.temperature_battery), 80.0f);
  });
  EXPECT_NE(log().find("Battery is not present"), std::string::npos);
  EXPECT_NE(log().find("Battery is ready"), std::string::npos);
}

TEST_F(PowerTest, PowerOffIsRefusedOnUsb) {
  bool refused = true;
  with_power(on_usb(), [&](Power* power) { refused = !power_off(power); });
  EXPECT_TRUE(refused);
  // Both bits still clear: the refusal comes before anything is written to the charger, not after.
  EXPECT_EQ(bq25798_model_register(charger_, 0x11) & 0x06, 0);
}

TEST_F(PowerTest, PowerOffWithoutUsbCutsThePower) {
  // Cutting the power ends the whole process, so the service is started and stopped inside the
  // child that EXPECT_EXIT makes. If the power stayed on, the body would return and the exit code
  // would differ.
  EXPECT_EXIT(with_power(battery_only(500),
                         [](Power* power) {
                           power_off(power);
                           kova_delay_ms(100);
                         }),
              ExitedWithCode(kHostExitPowerOff), "");
}

struct RebootCase {
  const char* name;
  PowerRebootMode mode;
  int status;         // the run's end, or 0: the call returns
  const char* boots;  // the co-processor's starts, when it returns
};

class PowerRebootTest : public PowerTest, public testing::WithParamInterface<RebootCase> {};

// A mode that ends the run would take the test program with it, so it is tried in a child process.
// The modes that restart only the co-processor run in this process, where its list of starts can
// be read afterwards.
TEST_P(PowerRebootTest, EndsTheRunOrRestartsTheCoprocessor) {
  const RebootCase c = GetParam();
  if (c.status != 0) {
    EXPECT_EXIT(with_power(on_usb(),
                           [&](Power* power) {
                             power_reboot(power, c.mode);
                             kova_delay_ms(1000);
                           }),
                ExitedWithCode(c.status), "");
    return;
  }
  bool returned = false;
  with_power(on_usb(), [&](Power* power) {
    power_reboot(power, c.mode);
    returned = true;
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(host_board_coprocessor_boots(), c.boots);
}

// The name becomes the test's suffix, so it must be unique and made of characters that GoogleTest
// accepts.
INSTANTIATE_TEST_SUITE_P(
    SixModes, PowerRebootTest,
    testing::Values(RebootCase{"Hardware", PowerRebootHardware, kHostExitResetBase + HostResetPowerCycle, ""},
                    RebootCase{"Normal", PowerRebootNormal, kHostExitResetBase + HostResetSoftware, ""},
                    RebootCase{"NormalU5", PowerRebootNormalU5, kHostExitResetBase + HostResetSoftware, ""},
                    RebootCase{"Normal917", PowerRebootNormal917, 0, "app"},
                    RebootCase{"DfuU5", PowerRebootDfuU5, kHostExitResetBase + HostResetJump, ""},
                    RebootCase{"Dfu917", PowerRebootDfu917, 0, "bootloader"}),
    [](const testing::TestParamInfo<RebootCase>& p) { return std::string(p.param.name); });

TEST(PowerChargeTest, EstimatesFromVoltageAndCurrent) {
  struct Case {
    uint32_t mv;
    int32_t ma;
    bool charging;
    uint8_t percent;
  };
  // The battery's voltage sags under load, so the same 3707 mV means more charge at a higher
  // discharge current: 47 % at rest, 50 % at 300 mA, 65 % at 2500 mA. Charging lifts the voltage,
  // so 3800 mV at 1000 mA counts as only 48 %.
  for (const Case& c :
       {Case{3707, -300, false, 50}, Case{3707, -2500, false, 65}, Case{3707, 0, false, 47}, Case{3000, 0, false, 5},
        Case{2500, -300, false, 0}, Case{3800, 1000, true, 48}, Case{4300, 2500, true, 100}, Case{2900, 2500, true, 0},
        // Far outside the tables the blend runs wild; readers still get 0..100.
        Case{65535, -32768, false, 100}, Case{65535, 32767, true, 100}, Case{0, -32768, false, 0},
        Case{4199, -32768, false, 100}}) {
    EXPECT_EQ(power_get_battery_charge(c.mv, c.ma, c.charging), c.percent) << c.mv << " mV " << c.ma << " mA";
  }
}

TEST(PowerChargeTest, ThermistorReadingToCelsius) {
  EXPECT_NEAR(power_get_temperature_battery_celsius(59.18f), 25.0f, 0.2f);
  // A higher reading means a colder battery: about 59 is 25 degrees, 70 is below 10.
  EXPECT_LT(power_get_temperature_battery_celsius(70.0f), 10.0f);
}

class PowerBatteryModelTest : public CoreTest {};

// Leaving a state takes a higher voltage than entering it, so a voltage near a threshold does not
// flip the state. Normal holds at 3300 mV and becomes Low at 3299; Low holds at 3500 and becomes
// Normal at 3501; 3099 is Critical, also directly from Normal; Critical holds at 3300 and becomes
// Low at 3301. Charging gives Normal even at 2000 mV.
TEST_F(PowerBatteryModelTest, StatesFollowTheThresholds) {
  struct Step {
    uint32_t mv;
    bool charging;
    PowerBatteryState state;
  };
  struct Case {
    PowerBatteryState from;
    std::vector<Step> steps;
  };
  // clang-format off
  const Case cases[] = {
      {PowerBatteryStateNormal, {{3400, false, PowerBatteryStateNormal}, {3200, false, PowerBatteryStateLow},
                                 {3400, false, PowerBatteryStateLow}, {3500, false, PowerBatteryStateLow},
                                 {3501, false, PowerBatteryStateNormal}}},
      {PowerBatteryStateNormal, {{3300, false, PowerBatteryStateNormal}, {3299, false, PowerBatteryStateLow},
                                 {3099, false, PowerBatteryStateCritical}}},
      {PowerBatteryStateNormal, {{3099, false, PowerBatteryStateCritical}}},
      {PowerBatteryStateCritical, {{3300, false, PowerBatteryStateCritical}, {3301, false, PowerBatteryStateLow}}},
      {PowerBatteryStateCritical, {{3600, false, PowerBatteryStateNormal}}},
      {PowerBatteryStateCritical, {{2000, true, PowerBatteryStateNormal}}},
      {PowerBatteryStateLow, {{2000, true, PowerBatteryStateNormal}}},
  };
  // clang-format on
  run_thread([&] {
    Power power{};
    // No service runs here. A state change publishes its events, so the bare object needs a pubsub
    // as well as a state.
    power.event_pubsub = kova_pubsub_alloc();
    for (const Case& c : cases) {
      // Set once a case: the steps build on each other, so 3400 mV is Normal at first but stays
      // Low after 3200 mV.
      power.battery_state = c.from;
      for (const Step& s : c.steps) {
        power_process_battery_state(&power, s.mv, s.charging);
        EXPECT_EQ(power.battery_state, s.state) << s.mv << " mV from " << power_battery_state_name(c.from);
      }
    }
    // One Stop and one Start a change.
    std::vector<std::string> events;
    // Subscribed only after the table, whose changes would otherwise fill the list.
    KovaPubSubSubscription* sub = kova_pubsub_subscribe(
        power.event_pubsub,
        [](const void* m, void* ctx) {
          HostContext host;
          static_cast<std::vector<std::string>*>(ctx)->push_back(
              power_event_name(static_cast<const PowerEvent*>(m)->type));
        },
        &events);
    power.battery_state = PowerBatteryStateNormal;
    power_process_battery_state(&power, 3200, false);
    // Still Low at 3400 mV, so this call must add no event to the two from the call before.
    power_process_battery_state(&power, 3400, false);
    kova_pubsub_unsubscribe(power.event_pubsub, sub);
    EXPECT_EQ(events, (std::vector<std::string>{"NormalStop", "LowStart"}));
  });
  EXPECT_STREQ(power_battery_state_name(static_cast<PowerBatteryState>(7)), "Unknown");
}

}  // namespace
