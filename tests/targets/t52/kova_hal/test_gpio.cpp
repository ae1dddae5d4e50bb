// Pin configuration, the one-callback-a-line rule, and edges on the lines
// the board shares with other chips.
#include <gtest/gtest.h>

#include "hal_core_fixture.h"
#include "kova/core/check.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_resources.h"

namespace {

using ::testing::ExitedWithCode;
using GpioTest = HalCoreTest;

// Drives the gpio calls on the simulated chip and checks registers, pin levels and callback
// counts. Interrupt tests install `count`, which adds to the shared g_calls, so a test that checks
// that number sets it to zero first. An edge made outside a thread needs kernel_run_until_idle
// before its callback can be counted. Refused arguments are tried in death tests, whose child
// process ends while the parent's pins and callbacks stay as they were.
int g_calls;
void count(void*) { ++g_calls; }

constexpr GpioPin pa3{GPIOA, 1u << 3};
constexpr GpioPin pb3{GPIOB, 1u << 3};
constexpr GpioPin pa5{GPIOA, 1u << 5};
constexpr GpioPin pb5{GPIOB, 1u << 5};

uint32_t exti(HostExtiReg reg) { return host_chip_read(&host_chip_exti, reg); }
// Reads one pin's field from a register that packs equal fields by pin number: pin 5 with width 2
// is shifted down by 10 and masked with 3. The width must stay below 32.
uint32_t field(GpioPort* port, HostGpioReg reg, unsigned pin, unsigned width) {
  return (host_chip_read(port->regs, reg) >> (pin * width)) & ((1u << width) - 1);
}

TEST_F(GpioTest, BadPinsArRefused) {
  // The mask 0x0003 names pins 0 and 1 at once, while a pin must be exactly one bit.
  static constexpr GpioPin two_bits{GPIOA, 0x0003};
  static GpioPort stray{&host_chip_usart1};
  static constexpr GpioPin not_a_port{&stray, 1};
  // log_to_stderr comes first because a death test matches its text against the child's stderr.
  EXPECT_EXIT((log_to_stderr(), kova_hal_gpio_init_simple(&two_bits, GpioModeInput)), ExitedWithCode(86),
              "Invalid argument");
  EXPECT_EXIT((log_to_stderr(), kova_hal_gpio_init_simple(&not_a_port, GpioModeInput)), ExitedWithCode(86),
              "Invalid argument");
  EXPECT_EXIT((log_to_stderr(), kova_hal_gpio_init(&pa3, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow)),
              ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT((log_to_stderr(), kova_hal_gpio_init(&pa3, GpioModeInput, static_cast<GpioPull>(3), GpioSpeedLow)),
              ExitedWithCode(86), "Incorrect GpioPull");
  EXPECT_EXIT((log_to_stderr(), kova_hal_gpio_init(&pa3, static_cast<GpioMode>(12), GpioPullNo, GpioSpeedLow)),
              ExitedWithCode(86), "Incorrect GpioMode");
}

TEST_F(GpioTest, PinsThatShareANumberShareOneCallback) {
  EXPECT_EQ(kova_hal_gpio_get_pin_num(&pa3), 3u);
  kova_hal_gpio_init_simple(&pb3, GpioModeInterruptRise);
  kova_hal_gpio_add_int_callback(&pb3, count, nullptr);
  // PA3 is another port but the same number, and the callback slot goes by number, so PB3's
  // callback blocks it. The refusal happens in the child; here the slot still belongs to PB3 until
  // the removal below.
  EXPECT_EXIT((log_to_stderr(), kova_hal_gpio_add_int_callback(&pa3, count, nullptr)), ExitedWithCode(86),
              "kova_check failed");
  kova_hal_gpio_remove_int_callback(&pb3);
  kova_hal_gpio_add_int_callback(&pa3, count, nullptr);
}

TEST_F(GpioTest, AnInterruptPinMadeAnOutputGivesUpItsLineButAnotherPortsPinDoesNot) {
  kova_hal_gpio_init_simple(&pb5, GpioModeInterruptFall);
  kova_hal_gpio_add_int_callback(&pb5, count, nullptr);
  kova_hal_gpio_init_simple(&pa5, GpioModeOutputPushPull);
  EXPECT_TRUE(exti(HostExtiImr1) & (1u << 5));
  EXPECT_TRUE(exti(HostExtiFtsr1) & (1u << 5));
  kova_hal_gpio_init_simple(&pb5, GpioModeOutputPushPull);
  EXPECT_FALSE(exti(HostExtiImr1) & (1u << 5));
  EXPECT_FALSE(exti(HostExtiFtsr1) & (1u << 5));
}

TEST_F(GpioTest, ASpeedOutOfRangeKeepsTheOldOneAndStillAppliesPullAndMode) {
  kova_hal_gpio_init(&pa5, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh);
  // Speed 4 does not fit the two-bit field. The call must neither crash nor write a cut-down
  // value, and must carry on with pull and mode.
  kova_hal_gpio_init(&pa5, GpioModeInput, GpioPullDown, static_cast<GpioSpeed>(4));
  EXPECT_EQ(field(GPIOA, HostGpioOspeedr, 5, 2), uint32_t{GpioSpeedHigh});
  EXPECT_EQ(field(GPIOA, HostGpioPupdr, 5, 2), 2u);
  EXPECT_EQ(field(GPIOA, HostGpioModer, 5, 2), 0u);
  EXPECT_TRUE(host_chip_read(&host_chip_pwr, HostPwrPdcrA) & (1u << 5));  // the standby pull too
  EXPECT_FALSE(host_chip_pin_level(host_pin('A', 5)));
  kova_hal_gpio_init(&pa5, GpioModeInput, GpioPullUp, GpioSpeedLow);
  EXPECT_TRUE(kova_hal_gpio_read(&pa5));
}

TEST_F(GpioTest, BothEdgesPendingWhenTheHandlerRunsCallTheCallbackTwice) {
  g_calls = 0;
  run_thread([] {
    kova_hal_gpio_init_simple(&pa5, GpioModeInterruptRiseFall);
    kova_hal_gpio_add_int_callback(&pa5, count, nullptr);
    // Holding interrupts back lets the rise and the fall both become pending before the handler
    // runs. Leaving the section then delivers two calls, one for each edge.
    KOVA_CRITICAL_ENTER();
    host_chip_pin_drive(host_pin('A', 5), HostPinHigh);
    host_chip_pin_drive(host_pin('A', 5), HostPinLow);
    EXPECT_EQ(g_calls, 0);
    KOVA_CRITICAL_EXIT();
    EXPECT_EQ(g_calls, 2);
  });
}

TEST_F(GpioTest, ANewEdgeModeReplacesTheLinesOldTriggers) {
  kova_hal_gpio_init_simple(&pa5, GpioModeInterruptFall);
  // Without clearing the falling trigger, the pin would now fire on both edges.
  kova_hal_gpio_init_simple(&pa5, GpioModeInterruptRise);
  EXPECT_TRUE(exti(HostExtiRtsr1) & (1u << 5));
  EXPECT_FALSE(exti(HostExtiFtsr1) & (1u << 5));
}

// The request line shared with the co-processor: either side pulls it low,
// the board's resistor brings it back up.
TEST_F(GpioTest, BothEndsOfTheSharedRequestLineSeeEachOther) {
  g_calls = 0;
  run_thread([] {
    kova_hal_gpio_init_simple(&gpio_917_irq, GpioModeInput);
    EXPECT_TRUE(kova_hal_gpio_read(&gpio_917_irq));
    // The level is written before the pin becomes an output, so it pulls low as soon as the mode
    // changes.
    kova_hal_gpio_write(&gpio_917_irq, false);
    kova_hal_gpio_init_simple(&gpio_917_irq, GpioModeOutputOpenDrain);
    EXPECT_FALSE(host_chip_pin_level(host_pin('C', 6)));
    // High on an open-drain output only lets go of the line.
    kova_hal_gpio_write(&gpio_917_irq, true);
    EXPECT_TRUE(host_chip_pin_level(host_pin('C', 6)));

    kova_hal_gpio_init_simple(&gpio_917_irq, GpioModeInterruptFall);
    kova_hal_gpio_add_int_callback(&gpio_917_irq, count, nullptr);
  });
  host_chip_pin_drive(host_pin('C', 6), HostPinLow);  // the co-processor asks
  kernel_run_until_idle();
  EXPECT_EQ(g_calls, 1);
  run_thread([] { EXPECT_FALSE(kova_hal_gpio_read(&gpio_917_irq)); });
  host_chip_pin_drive(host_pin('C', 6), HostPinPullUp);  // and lets go: a rising edge, not watched
  kernel_run_until_idle();
  EXPECT_EQ(g_calls, 1);
  run_thread([] { EXPECT_TRUE(kova_hal_gpio_read(&gpio_917_irq)); });
}

TEST_F(GpioTest, AnAnalogPinReadsLowWhateverTheLine) {
  host_chip_pin_drive(host_pin('A', 5), HostPinHigh);
  // The line stays driven high throughout; only the mode changes what a read returns.
  kova_hal_gpio_init_simple(&pa5, GpioModeAnalog);
  EXPECT_FALSE(kova_hal_gpio_read(&pa5));
  kova_hal_gpio_init_simple(&pa5, GpioModeInput);
  EXPECT_TRUE(kova_hal_gpio_read(&pa5));
}

}  // namespace
