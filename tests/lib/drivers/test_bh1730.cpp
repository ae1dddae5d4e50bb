// The light sensor driver against the board's BH1730 model: the register
// traffic on the wire, the counts after an integration cycle, the lux
// formula at its edges, and the errors of a sensor that does not answer.
#include <cmath>

#include "board/host_board.h"
#include "drivers/bh1730/bh1730.h"
#include "hal_fixture.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_i2c.h"
#include "kova_hal/kova_hal_light_sensor.h"
#include "soc/host_soc_i2c.h"

namespace {

KovaHalI2cBusHandle* const kBus = &kova_hal_i2c_handle_1;

// The trace is switched on last, after the boot and the clock set-up, so what a test compares
// holds the driver's traffic from then on. The driver calls are made without taking the bus first;
// the one test that calls the HAL directly takes and releases it itself.
class Bh1730Test : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    boot();
    sensor_ = host_board_light_sensor();
    run_thread([] { kova_hal_clock_init(); });
    host_chip_i2c_record_trace(&host_chip_i2c1, true);
  }
  Bh1730Model* sensor_ = nullptr;
};

// The driver scales by nominal over real integration time. 218 in the timing register gives 256 -
// 218 = 38 steps, and 2.8 us x 964 x 38 = 102.5696 ms, so the factor is about 1.0003.
float expected_lux(float level) { return level * 102.6f / 102.5696f; }

}  // namespace

TEST_F(Bh1730Test, InitWritesControlTimingAndGainThroughTheCommandBit) {
  bool ok = false;
  run_thread([&] { ok = bh1730_init(kBus); });
  EXPECT_TRUE(ok);
  // In the trace 29 is the address, W or R the direction, + an acknowledged byte and - a refused
  // one. Each register number carries the command bit: 0x80 | 0x01 = 0x81, followed by DA, which
  // is 218.
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "S 29/W+ 80+ 03+ P S 29/W+ 81+ DA+ P S 29/W+ 87+ 00+ P");
  // The mask leaves out the upper bits, where ADC_VALID (0x10) changes with the cycle.
  EXPECT_EQ(bh1730_model_register(sensor_, 0x00) & 0x0F, 0x03);
  EXPECT_EQ(bh1730_model_register(sensor_, 0x01), 218);
  EXPECT_EQ(bh1730_model_register(sensor_, 0x07), 0);
  EXPECT_EQ(bh1730_model_bad_commands(sensor_), 0u);
  // 2.8 us x 964 x 38
  EXPECT_EQ(bh1730_model_cycle_ns(sensor_), 102'569'600u);
}

TEST_F(Bh1730Test, CountsAppearOnceTheFirstCycleHasEnded) {
  bh1730_model_set_light(sensor_, 100, 20);
  // It starts at 1 so that the 0 expected later can only come from the read itself.
  uint16_t early = 1, late0 = 0, late1 = 0;
  uint8_t control_early = 0xFF, control_late = 0;
  run_thread([&] {
    // A failed ASSERT leaves the lambda, not the test: the checks after run_thread still run, on
    // the starting values.
    ASSERT_TRUE(bh1730_init(kBus));
    // The cycle lasts 102.57 ms: at 100 ms it is still running, and the 5 ms more below carry the
    // clock past its end.
    kova_delay_ms(100);
    EXPECT_TRUE(bh1730_read_raw_data0(kBus, &early));
    control_early = bh1730_model_register(sensor_, 0x00);
    kova_delay_ms(5);
    EXPECT_TRUE(bh1730_read_raw_data0(kBus, &late0));
    EXPECT_TRUE(bh1730_read_raw_data1(kBus, &late1));
    control_late = bh1730_model_register(sensor_, 0x00);
  });
  EXPECT_EQ(early, 0);
  EXPECT_EQ(control_early & 0x10, 0);  // ADC_VALID
  EXPECT_EQ(late0, 100);
  EXPECT_EQ(late1, 20);
  EXPECT_EQ(control_late & 0x10, 0x10);
}

TEST_F(Bh1730Test, ReadLuxTakesBothChannelsInOneRead) {
  bh1730_model_set_light(sensor_, 100, 20);
  float lux = -1;
  run_thread([&] {
    ASSERT_TRUE(bh1730_init(kBus));
    kova_delay_ms(110);
    // Drops the writes of the init, so the trace compared below is the lux read alone.
    host_chip_i2c_clear_trace(&host_chip_i2c1);
    EXPECT_TRUE(bh1730_read_lux(kBus, &lux));
  });
  // Ratio 20 / 100 = 0.2 is in the first band: 1.290 x 100 - 2.733 x 20 = 74.34, times 1.0003
  // gives 74.36.
  EXPECT_NEAR(lux, 74.36f, 0.01f);
  // 0x94 is the command bit with register 0x14. The four bytes are two counts, low byte first: 64
  // 00 is 100 and 14 00 is 20. The last byte is refused to end the read.
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "S 29/W+ 94+ P S 29/R+ 64+ 00+ 14+ 00- P");
}

TEST_F(Bh1730Test, TheDefaultRoomIsALitOffice) {
  float lux = 0;
  run_thread([&] {
    ASSERT_TRUE(kova_hal_light_sensor_init(kBus));
    kova_delay_ms(110);
    EXPECT_TRUE(kova_hal_light_sensor_read_lux(kBus, &lux));
  });
  EXPECT_GT(lux, 400.0f);
  EXPECT_LT(lux, 600.0f);
}

TEST_F(Bh1730Test, EntryPointsPickTheChannelByWavelength) {
  bh1730_model_set_light(sensor_, 300, 40);
  uint16_t visible = 0, infrared = 0, other = 7;
  bool other_ok = true;
  run_thread([&] {
    ASSERT_TRUE(kova_hal_light_sensor_init(kBus));
    kova_delay_ms(110);
    EXPECT_TRUE(kova_hal_light_sensor_read_raw(kBus, KovaHalLightSensorLightWavelength600nm, &visible));
    EXPECT_TRUE(kova_hal_light_sensor_read_raw(kBus, KovaHalLightSensorLightWavelength840nm, &infrared));
    host_chip_i2c_clear_trace(&host_chip_i2c1);
    // 2 matches neither wavelength used above. The call must fail before it touches the bus, hence
    // the empty trace, and leave the 7 in place.
    other_ok = kova_hal_light_sensor_read_raw(kBus, static_cast<KovaHalLightSensorLightWavelength>(2), &other);
  });
  EXPECT_EQ(visible, 300);
  EXPECT_EQ(infrared, 40);
  EXPECT_FALSE(other_ok);
  EXPECT_EQ(other, 7);
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "");
}

TEST_F(Bh1730Test, BrightLightSaturatesAtFullScaleWithAFiniteLux) {
  // 200,000 does not fit a 16-bit count. It must stop at 65535; wrapping round would give 3392 and
  // a dim reading.
  bh1730_model_set_light(sensor_, 200'000, 0);
  uint16_t d0 = 0;
  float lux = 0;
  run_thread([&] {
    ASSERT_TRUE(bh1730_init(kBus));
    kova_delay_ms(110);
    EXPECT_TRUE(bh1730_read_raw_data0(kBus, &d0));
    EXPECT_TRUE(bh1730_read_lux(kBus, &lux));
  });
  EXPECT_EQ(d0, 0xFFFF);
  EXPECT_NEAR(lux, expected_lux(1.290f * 65535), 1.0f);
}

// The formula takes plain counts, so this test needs neither the board nor a thread. The ratio d1
// / d0 picks the band, and the 0.4 case fixes the edge: the first band would give 129 - 109.32 =
// 19.68 instead of 45.14. For 1000 and 2129 the last band gives 276 - 276.77 = -0.77, which has to
// come out as 0.
TEST(Bh1730Lux, FormulaAtItsBandsAndEdges) {
  struct Case {
    uint16_t d0, d1;
    float level;  // before the integration-time factor
  };
  // clang-format off
  const Case cases[] = {
      {0, 0, 0},                                      // dark: no division by zero
      {0, 65535, 0},                                  // infrared only
      {100, 20, 129.0f - 54.66f},                     // ratio 0.2
      {100, 40, 79.5f - 34.36f},                      // ratio 0.4: not the first band
      {100, 80, 51.0f - 27.6f},                       // ratio 0.8
      {100, 150, 27.6f - 19.5f},                      // ratio 1.5
      {100, 300, 0},                                  // ratio 3
      {1000, 2129, 0},                                // just below 2.13: never negative
      {65535, 0, 1.290f * 65535},                     // full scale visible
      {65535, 65535, (0.510f - 0.345f) * 65535},      // both full scale
  };
  // clang-format on
  for (const Case& c : cases) {
    float lux = bh1730_lux_from_counts(c.d0, c.d1);
    EXPECT_TRUE(std::isfinite(lux)) << c.d0 << "/" << c.d1;
    EXPECT_GE(lux, 0.0f) << c.d0 << "/" << c.d1;
    // The tolerance grows with the level because of float rounding: 0.01 in the dark, about 0.86
    // at full scale visible.
    EXPECT_NEAR(lux, expected_lux(c.level), 0.01f + c.level * 1e-5f) << c.d0 << "/" << c.d1;
  }
}

TEST_F(Bh1730Test, SensorThatDoesNotAcknowledgeFailsAtTheFirstWrite) {
  bh1730_model_set_fault(sensor_, Bh1730FaultNoAck);
  bool init = true, read = true;
  float lux = -1;
  run_thread([&] {
    init = bh1730_init(kBus);
    // The read is tried although the init failed, so that its own error path is seen too.
    read = bh1730_read_lux(kBus, &lux);
  });
  EXPECT_FALSE(init);
  EXPECT_FALSE(read);
  EXPECT_EQ(lux, -1);  // untouched
  // One refused address for each call: the init gives up after its first write and does not try
  // the other two.
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "S 29/W- P S 29/W- P");
}

TEST_F(Bh1730Test, StuckBusEndsInAnErrorAfterTheTimeOut) {
  bh1730_model_set_fault(sensor_, Bh1730FaultStuckBus);
  bool ok = true;
  uint64_t spent_ns = 0;
  run_thread([&] {
    uint64_t start = kernel_clock_now_ns();
    ok = bh1730_init(kBus);
    spent_ns = kernel_clock_now_ns() - start;
  });
  EXPECT_FALSE(ok);
  EXPECT_GE(spent_ns, 50'000'000u);
  // The upper bound shows that the init stops at the first time-out; waiting for all three writes
  // would take about 150 ms.
  EXPECT_LT(spent_ns, 51'000'000u);
  // Once the bus is free again the sensor answers.
  bh1730_model_set_fault(sensor_, Bh1730FaultNone);
  run_thread([&] { ok = bh1730_init(kBus); });
  EXPECT_TRUE(ok);
}

TEST_F(Bh1730Test, RegisterByteWithoutTheCommandBitIsRefused) {
  bool ok = true;
  run_thread([&] {
    kova_hal_i2c_acquire(kBus);
    // Goes past the driver to send register 0x00 without 0x80. The model counts a bad command and
    // the register keeps its 0.
    ok = kova_hal_i2c_write_reg_8(kBus, kBh1730Address, kBh1730RegControl, 0x03, 50);
    kova_hal_i2c_release(kBus);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(bh1730_model_bad_commands(sensor_), 1u);
  EXPECT_EQ(bh1730_model_register(sensor_, 0x00), 0);
}
