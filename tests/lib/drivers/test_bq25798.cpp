// The charger driver against the board's BQ25798 model: the register
// traffic on the wire, the limits and their edges, the configuration, the
// ADC figures (a die below zero included) and a charger that does not
// answer.
#include "board/host_board.h"
#include "drivers/bq25798/bq25798.h"
#include "hal_fixture.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_i2c.h"
#include "log_line.h"
#include "soc/host_soc_i2c.h"

namespace {

KovaHalI2cBusHandle* const kBus = &kova_hal_i2c_handle_1;

// Driver calls go through on_bus, which holds the bus around them. Tests that detach the charger
// attach it again before they end.
class Bq25798Test : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    boot();
    charger_ = host_board_charger();
    run_thread([] { kova_hal_clock_init(); });
    host_chip_i2c_record_trace(&host_chip_i2c1, true);
  }
  // `body` with the bus held, as the power service calls the driver.
  void on_bus(std::function<void()> body) {
    run_thread([&] {
      // Taken and released in the same thread, around the whole body, so a body may chain several
      // driver calls under one hold.
      kova_hal_i2c_acquire(kBus);
      body();
      kova_hal_i2c_release(kBus);
    });
  }
  // Reading also empties the trace, so each call returns the traffic since the last one. A test
  // that needs the text twice has to keep it.
  std::string trace() {
    std::string t = host_chip_i2c_trace(&host_chip_i2c1);
    host_chip_i2c_clear_trace(&host_chip_i2c1);
    return t;
  }
  Bq25798Model* charger_ = nullptr;
};

TEST_F(Bq25798Test, InitReadsThePartInformation) {
  bool ok = false;
  on_bus([&] { ok = bq25798_init(kBus); });
  EXPECT_TRUE(ok);
  // 0x18 holds both logged figures: bits 5 to 3 are the part number, 3, and bits 2 to 0 the
  // revision, 0.
  EXPECT_EQ(trace(), "S 6B/W+ 48+ P S 6B/R+ 18- P");
  EXPECT_NE(log().find(log_line("bq25798", "ret: 1 pn: 3 rev: 0")), std::string::npos) << log();
}

TEST_F(Bq25798Test, InitIsFalseWithoutTheCharger) {
  // With no chip attached the address is not acknowledged, so the driver has no part information
  // to log and prints zeros.
  bq25798_model_attach(charger_, nullptr);
  bool ok = true;
  on_bus([&] { ok = bq25798_init(kBus); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log().find("ret: 0 pn: 0 rev: 0"), std::string::npos) << log();
  bq25798_model_attach(charger_, host_board_chip(HostBoardCharger));
}

TEST_F(Bq25798Test, LimitsAreWrittenBigEndianInTheirUnits) {
  bool ok = false;
  on_bus([&] {
    ok = bq25798_set_charge_voltage_limit(kBus, 4200) && bq25798_set_input_current_limit(kBus, 3300) &&
         bq25798_set_charge_current_limit(kBus, 1500);
  });
  EXPECT_TRUE(ok);
  // Both units are 10 mV or 10 mA, high byte first: 4200 / 10 = 420 = 01A4, 3300 / 10 = 330 =
  // 014A, 1500 / 10 = 150 = 0096.
  EXPECT_EQ(trace(), "S 6B/W+ 01+ 01+ A4+ P S 6B/W+ 06+ 01+ 4A+ P S 6B/W+ 03+ 00+ 96+ P");
  // The 16-bit limit written at 0x06 spans two registers, with the low byte in 0x07.
  EXPECT_EQ(bq25798_model_register(charger_, 0x07), 0x4A);
}

TEST_F(Bq25798Test, LimitsAboveTheirMaximumAreProgrammingErrors) {
  // Each value is one above its maximum. A death test runs its statement in a child process, so
  // the bus held at the crash does not stay held here, and the log must go to stderr, where the
  // message is matched.
  EXPECT_DEATH((log_to_stderr(), on_bus([] { bq25798_set_charge_voltage_limit(kBus, 4201); })), "kova_assert failed");
  EXPECT_DEATH((log_to_stderr(), on_bus([] { bq25798_set_input_current_limit(kBus, 3301); })), "kova_assert failed");
  EXPECT_DEATH((log_to_stderr(), on_bus([] { bq25798_set_charge_current_limit(kBus, 5001); })), "kova_assert failed");
  EXPECT_DEATH((log_to_stderr(), on_bus([] { bq25798_power_switch(kBus, static_cast<Bq25798PowerSwitch>(4)); })),
               "kova_assert failed");
  // The fixture still holds the real bus; the null handle goes to the driver alone.
  EXPECT_DEATH((log_to_stderr(), on_bus([] { bq25798_init(nullptr); })), "kova_assert failed");
}

TEST_F(Bq25798Test, PowerSwitchKeepsTheHighBitsAndActsWithoutDelay) {
  bool ok = false;
  on_bus([&] {
    ok = bq25798_write_reg_8(kBus, 0x11, 0xA0);  // idle, high bits set
  });
  ASSERT_TRUE(ok);
  // Throws away the set-up write, so the next trace shows the power switch alone.
  trace();
  // Idle with SDRV_DLY: nothing happens, the high bits stay.
  on_bus([&] { ok = bq25798_power_switch(kBus, Bq25798PowerIdle); });
  EXPECT_TRUE(ok);
  // Read, change, write back: 0xA0 becomes 0xA1. The high bits stay, the mode field stays at idle
  // and bit 0, SDRV_DLY, is set.
  EXPECT_EQ(trace(), "S 6B/W+ 11+ P S 6B/R+ A0- P S 6B/W+ 11+ A1+ P");
  // The system reset cycles the power: the run ends as a reset does.
  EXPECT_EXIT(on_bus([] {
                // Puts another mode in the field with bit 0 clear, so the switch is still waiting
                // when the driver's write replaces it. The exit code then tells a power cycle from
                // a power off.
                bq25798_write_reg_8(kBus, 0x11, 0xA4);
                bq25798_power_switch(kBus, Bq25798PowerReset);
                // Gives the model time to end the process. A switch that came later than this
                // would let the child return, and the test would fail.
                kova_delay_ms(10);
              }),
              testing::ExitedWithCode(kHostExitResetBase + HostResetPowerCycle), "");
  EXPECT_EXIT(on_bus([] {
                bq25798_power_switch(kBus, Bq25798PowerOff);
                kova_delay_ms(10);
              }),
              testing::ExitedWithCode(kHostExitPowerOff), "");
  EXPECT_EXIT(on_bus([] {
                bq25798_power_switch(kBus, Bq25798PowerShutdown);
                kova_delay_ms(10);
              }),
              testing::ExitedWithCode(kHostExitPowerOff), "");
}

TEST_F(Bq25798Test, ResetWritesRegRstAloneAndRestoresTheDefaults) {
  bool ok = false;
  on_bus([&] { ok = bq25798_set_charge_current_limit(kBus, 500) && bq25798_reset(kBus); });
  EXPECT_TRUE(ok);
  // 0x32 is 50 steps of 10 mA. The reset writes 0x40 with no read before it, so the other bits of
  // 0x09 go out as 0 and come back with the defaults.
  EXPECT_EQ(trace(), "S 6B/W+ 03+ 00+ 32+ P S 6B/W+ 09+ 40+ P");
  EXPECT_EQ(bq25798_model_register(charger_, 0x04), 0x64);  // 1 A again
  EXPECT_EQ(bq25798_model_register(charger_, 0x09), 0x05);  // REG_RST cleared
}

TEST_F(Bq25798Test, ConfigurationWritesEveryStepInOrder) {
  bool ok = false;
  // The reset comes first so that the registers read back below start from known defaults.
  on_bus([&] { ok = bq25798_reset(kBus) && bq25798_set_cfg(kBus); });
  EXPECT_TRUE(ok);
  // Registers 10, 12 and 14 are read first and keep their other bits: 85 becomes 88, with the
  // three watchdog bits cleared and bit 3 set. Registers 28 to 2B are the interrupt masks, where
  // FE leaves bit 0 alone unmasked. The closing 00 32 at 06 is an input limit of 500 mA.
  EXPECT_EQ(trace(),
            "S 6B/W+ 09+ 40+ P "
            "S 6B/W+ 10+ P S 6B/R+ 85- P S 6B/W+ 10+ 88+ P "
            "S 6B/W+ 28+ FE+ P S 6B/W+ 29+ FF+ P S 6B/W+ 2A+ FF+ P S 6B/W+ 2B+ FF+ P "
            "S 6B/W+ 2E+ 80+ P S 6B/W+ 11+ 00+ P "
            "S 6B/W+ 12+ P S 6B/R+ 00- P S 6B/W+ 12+ 10+ P "
            "S 6B/W+ 14+ P S 6B/R+ 16- P S 6B/W+ 14+ B4+ P "
            "S 6B/W+ 17+ 72+ P S 6B/W+ 18+ 34+ P S 6B/W+ 06+ 00+ 32+ P");
  EXPECT_EQ(bq25798_model_register(charger_, 0x10) & 7, 0);  // watchdog off
  EXPECT_EQ(bq25798_model_bad_writes(charger_), 0u);
}

TEST_F(Bq25798Test, ConfigurationReportsAFailedBus) {
  // Every step is still tried, but the caller hears that the chip is not
  // configured (it used to be told true whatever happened).
  bq25798_model_attach(charger_, nullptr);
  bool ok = true;
  on_bus([&] { ok = bq25798_set_cfg(kBus); });
  EXPECT_FALSE(ok);
  // Kept in a variable because trace() empties the log and two checks need the same text.
  const std::string t = trace();
  EXPECT_NE(t.find("S 6B/W- P"), std::string::npos) << t;
  // Two refused addresses in a row show that a further step was tried after the first failure.
  EXPECT_NE(t.find("S 6B/W- P S 6B/W- P"), std::string::npos) << "stopped at the first failure: " << t;
  bq25798_model_attach(charger_, host_board_chip(HostBoardCharger));
}

TEST_F(Bq25798Test, ChargeEnableChangesOnlyEnChg) {
  bool ok = false;
  on_bus([&] { ok = bq25798_charge_enable(kBus, false); });
  EXPECT_TRUE(ok);
  // 0xA2 to 0x82 clears bit 5 and nothing else; enabling again brings back 0xA2.
  EXPECT_EQ(trace(), "S 6B/W+ 0F+ P S 6B/R+ A2- P S 6B/W+ 0F+ 82+ P");
  on_bus([&] { ok = bq25798_charge_enable(kBus, true); });
  EXPECT_EQ(bq25798_model_register(charger_, 0x0F), 0xA2);
}

TEST_F(Bq25798Test, AdcFiguresFollowTheBattery) {
  Bq25798Supply supply;
  supply.usb_present = false;
  supply.charge_permille = 500;
  supply.load_ma = 300;
  bq25798_model_set_supply(charger_, supply);
  Bq25798AdcValues v{};
  bool ok = false;
  // The ADC is switched on before the figures are read, and a failure there skips the read.
  on_bus([&] { ok = bq25798_adc_enable(kBus, true) && bq25798_get_adc_values(kBus, &v); });
  EXPECT_TRUE(ok);
  // Negative means the battery is discharging: without USB it carries the whole 300 mA load, and
  // the system voltage equals the battery's.
  EXPECT_EQ(v.bat_i, -300);
  EXPECT_EQ(v.bat_v, 3707);  // the curve at half charge under 300 mA
  EXPECT_EQ(v.usb_v, 0);
  EXPECT_EQ(v.usb_i, 0);
  EXPECT_EQ(v.sys_v, 3707);
  EXPECT_NEAR(v.temp_bat_pct, 59.18f, 0.01f);
  EXPECT_FLOAT_EQ(v.temp_charger, 35.0f);
}

TEST_F(Bq25798Test, DieTemperatureBelowZeroReadsNegative) {
  // TDIE is two's complement; read unsigned, -10 C came out as 32758 C.
  bq25798_model_set_die_celsius_x2(charger_, -20);
  Bq25798AdcValues v{};
  on_bus([&] {
    bq25798_adc_enable(kBus, true);
    bq25798_get_adc_values(kBus, &v);
  });
  EXPECT_FLOAT_EQ(v.temp_charger, -10.0f);
}

TEST_F(Bq25798Test, AFailedAdcReadLeavesTheFiguresUntouched) {
  bq25798_model_attach(charger_, nullptr);
  // Distinct starting values, so that a failed read which stored even part of its result would
  // show in the checked fields.
  Bq25798AdcValues v{1, 2, 3, 4, 5, 6.0f, 7.0f};
  bool ok = true;
  on_bus([&] { ok = bq25798_get_adc_values(kBus, &v); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(v.bat_v, 1);
  EXPECT_EQ(v.usb_i, 4);
  bq25798_model_attach(charger_, host_board_chip(HostBoardCharger));
}

TEST_F(Bq25798Test, FlagsClearWhenReadAndAnUnmaskedOnePulsesTheLine) {
  uint32_t flags = 0;
  on_bus([&] {
    bq25798_reset(kBus);
    bq25798_set_cfg(kBus);
    // Clears the flags left by the boot and the reset, so that those read later come from the USB
    // change alone.
    bq25798_get_charger_irq_flags(kBus, &flags);
  });
  const uint32_t before = bq25798_model_interrupts(charger_);
  bq25798_model_set_usb(charger_, false);
  // Checked before another thread runs, while the pulse is still on; after the 1 ms and the reads
  // below, the line is high again.
  EXPECT_FALSE(host_chip_pin_level(host_pin('C', 0)));  // pulled low
  Bq25798ChargerStatus status{};
  on_bus([&] {
    kova_delay_ms(1);
    bq25798_get_charger_irq_flags(kBus, &flags);
    bq25798_get_charger_status(kBus, &status);
  });
  EXPECT_TRUE(host_chip_pin_level(host_pin('C', 0)));
  EXPECT_EQ(bq25798_model_interrupts(charger_), before + 1);
  EXPECT_TRUE(flags & Bq25798ChargerFlagVbusPresent);
  // The flag records that the input changed, the status what it is now: the flag is set while the
  // status says not present.
  EXPECT_EQ(status.vbus_present, 0);
  on_bus([&] { bq25798_get_charger_irq_flags(kBus, &flags); });
  EXPECT_EQ(flags, 0u);
  // A masked flag (the charge state) raises no pulse.
  bq25798_model_set_battery_fault(charger_, Bq25798BatteryFaultHot);
  // The count has not moved since the USB change, so the battery fault raised no further pulse.
  EXPECT_EQ(bq25798_model_interrupts(charger_), before + 1);
}

}  // namespace

namespace {

TEST_F(Bq25798Test, AnUnkickedWatchdogResetsTheRegisters) {
  bool ok = false;
  on_bus([&] {
    ok = bq25798_set_charge_current_limit(kBus, 500);
    // One second past the watchdog's period, so the 500 mA set above has been replaced by the
    // default.
    kova_delay_ms(41'000);  // the default 40 s
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(bq25798_model_register(charger_, 0x04), 0x64);      // back to 1 A
  EXPECT_NE(bq25798_model_register(charger_, 0x22) & 0x20, 0);  // the watchdog flag
  // Off, as the power service sets it: nothing happens.
  on_bus([&] {
    // Clears the three watchdog bits. The 100 s that follow are two and a half default periods,
    // and the limit must still be 50 steps of 10 mA.
    bq25798_write_reg_8(kBus, 0x10, 0x80);
    bq25798_set_charge_current_limit(kBus, 500);
    kova_delay_ms(100'000);
  });
  EXPECT_EQ(bq25798_model_register(charger_, 0x04), 50);
}

}  // namespace
