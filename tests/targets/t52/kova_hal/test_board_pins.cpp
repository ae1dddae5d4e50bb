// The board pins of the displays and the USB PHY: the front display's
// power-enable pin (PB12), an output whose every level change, driven here
// or pulled by the power circuit, raises its callback; and the PHY's
// bring-up registers.
#include "hal_fixture.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_display.h"
#include "kova_hal/kova_hal_usb.h"
#include "soc/host_chip.h"

namespace {

class BoardPinsTest : public HalTest {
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

TEST_F(BoardPinsTest, DrivingThePinRaisesTheCallbackOnEachEdge) {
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

TEST_F(BoardPinsTest, ThePowerCircuitPullingThePinIsSeenToo) {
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

TEST_F(BoardPinsTest, MaskedLineRaisesNothing) {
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

TEST_F(BoardPinsTest, UsbPhyIsPoweredClockedAndSeesAValidVbus) {
  run_thread([] {
    kova_hal_clock_init();
    kova_hal_usb_init();
  });
  EXPECT_EQ(host_chip_read(&host_chip_rcc, HostRccCcipr2) >> kRccCcipr2OtgHsSelShift & 3, 0u);  // HSE
  uint32_t phy = host_chip_read(&host_chip_syscfg, HostSyscfgOtgHsPhyCr);
  EXPECT_EQ(phy >> kSyscfgOtgHsPhyCrClkSelShift & 0xF, 3u);  // 16 MHz reference
  EXPECT_TRUE(phy & kSyscfgOtgHsPhyCrEn);
  // DM (PA11) and DP (PA12): alternate function 10, high speed, no pull.
  uint32_t afrh = host_chip_read(&host_chip_gpioa, HostGpioAfrh);
  EXPECT_EQ(afrh >> 12 & 0xF, 10u);
  EXPECT_EQ(afrh >> 16 & 0xF, 10u);
  EXPECT_EQ(host_chip_read(&host_chip_gpioa, HostGpioModer) >> 22 & 0xF, 0xAu);
  EXPECT_EQ(host_chip_read(&host_chip_gpioa, HostGpioOspeedr) >> 22 & 0xF, 0xAu);
  EXPECT_EQ(host_chip_read(&host_chip_gpioa, HostGpioPupdr) >> 22 & 0xF, 0u);
  uint32_t ahb2 = host_chip_read(&host_chip_rcc, HostRccAhb2Enr1);
  EXPECT_TRUE(ahb2 & (1u << 14));  // OTG_HS
  EXPECT_TRUE(ahb2 & (1u << 15));  // USBPHY
  EXPECT_TRUE(host_chip_read(&host_chip_pwr, HostPwrSvmcr) & kPwrSvmcrUsv);
  uint32_t vosr = host_chip_read(&host_chip_pwr, HostPwrVosr);
  EXPECT_EQ(vosr & (kPwrVosrUsbPwrEn | kPwrVosrUsbBoostEn), kPwrVosrUsbPwrEn | kPwrVosrUsbBoostEn);
  uint32_t gccfg = host_chip_read(&host_chip_otg_hs, HostOtgGccfg);
  EXPECT_FALSE(gccfg & kOtgGccfgVbden);
  EXPECT_EQ(gccfg & (kOtgGccfgVbvalExtOen | kOtgGccfgVbvalOval), kOtgGccfgVbvalExtOen | kOtgGccfgVbvalOval);
}

TEST_F(BoardPinsTest, UsbInterruptHandlerIsInstalledAndRemoved) {
  bool installed = false, removed = true;
  run_thread([&] {
    kova_hal_usb_set_irq([](void*) {}, nullptr);
    installed = host_chip_nvic_is_enabled(73);
    kova_hal_usb_set_irq(nullptr, nullptr);
    removed = !host_chip_nvic_is_enabled(73);
  });
  EXPECT_TRUE(installed);
  EXPECT_TRUE(removed);
}
