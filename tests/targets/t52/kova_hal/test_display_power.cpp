// The front display's power-enable pin (PB12): an output whose every level
// change, driven here or pulled by the power circuit, raises its callback.
#include "chip/host_chip.h"
#include "hal_fixture.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_display.h"

namespace {

class DisplayPowerTest : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    boot();
    calls_ = 0;
  }
  static void count(void*) { ++calls_; }
  static inline int calls_ = 0;
};

constexpr HostPin kPowerPin = host_pin('B', 12);

}  // namespace

TEST_F(DisplayPowerTest, DrivingThePinRaisesTheCallbackOnEachEdge) {
  int after_init = -1, after_high = -1, after_low = -1;
  bool level_high = false, level_low = true;
  run_thread([&] {
    kova_hal_display_power_pin_init();
    kova_hal_display_power_pin_attach_callback(count, nullptr);
    kova_delay_ms(1);
    after_init = calls_;
    kova_hal_display_power_enable();
    kova_delay_ms(1);
    after_high = calls_;
    level_high = kova_hal_display_power_pin_read();
    kova_hal_display_power_disable();
    kova_delay_ms(1);
    after_low = calls_;
    level_low = kova_hal_display_power_pin_read();
    kova_hal_display_power_enable();
  });
  EXPECT_EQ(after_init, 0);  // the set-up's own edges are not heard
  EXPECT_EQ(after_high, 1);
  EXPECT_TRUE(level_high);
  EXPECT_EQ(after_low, 2);  // once more, for the falling edge
  EXPECT_FALSE(level_low);
  EXPECT_TRUE(host_chip_pin_level(kPowerPin));
}

TEST_F(DisplayPowerTest, ThePowerCircuitPullingThePinIsSeenToo) {
  int calls = -1;
  bool level = true;
  run_thread([&] {
    kova_hal_display_power_pin_init();
    kova_hal_display_power_pin_attach_callback(count, nullptr);
    kova_hal_display_power_enable();
    kova_delay_ms(1);
    calls_ = 0;
    host_chip_pin_drive(kPowerPin, HostPinLow);  // the switch's fault line wins over the output
    kova_delay_ms(1);
    calls = calls_;
    level = kova_hal_display_power_pin_read();
    host_chip_pin_drive(kPowerPin, HostPinRelease);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(level);
}

TEST_F(DisplayPowerTest, MaskedLineRaisesNothing) {
  int calls = -1;
  run_thread([&] {
    kova_hal_display_power_pin_init();
    kova_hal_display_power_pin_attach_callback(count, nullptr);
    kova_hal_display_power_pin_interrupt_disable();
    kova_hal_display_power_enable();
    kova_hal_display_power_disable();
    kova_delay_ms(1);
    calls = calls_;
    // Edges seen while masked stay pending; masking again clears them.
    kova_hal_display_power_pin_interrupt_disable();
    kova_hal_display_power_pin_interrupt_enable();
    kova_hal_display_power_enable();
    kova_delay_ms(1);
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(calls_, 1);  // unmasked again, the next edge is heard
}
