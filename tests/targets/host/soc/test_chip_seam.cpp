// The chip's seam as the hardware modules and the board's models meet it:
// the log port's terminal, lines shared with other chips, and a clock tree
// the flash cannot follow.
#include <string>

#include "chip_fixture.h"

namespace {

class ChipSeamTest : public ChipTest {
 protected:
  // USART6 on PC3 (AF7), 8N1, at the reset clock (4 MHz).
  static void log_port_on(uint32_t brr) {
    host_chip_set_bits(&host_chip_rcc, HostRccAhb2Enr1, 1u << 2);   // GPIOC
    host_chip_set_bits(&host_chip_rcc, HostRccApb1Enr1, 1u << 25);  // USART6
    host_chip_modify(&host_chip_gpioc, HostGpioModer, 3u << 6, 2u << 6);
    host_chip_modify(&host_chip_gpioc, HostGpioAfrl, 0xFu << 12, 7u << 12);
    host_chip_write(&host_chip_usart6, HostUsartBrr, brr);
    host_chip_write(&host_chip_usart6, HostUsartCr1, kUsartCr1Ue | kUsartCr1Te | kUsartCr1FifoEn);
  }
  static void send(const char* text) {
    for (const char* c = text; *c != 0; ++c) host_chip_write(&host_chip_usart6, HostUsartTdr, uint8_t(*c));
  }
  static void sink(const void* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
  }
};

TEST_F(ChipSeamTest, TheLogPortsTerminalShowsWhatArrivesAtItsRate) {
  configure(HostCardNone);
  static std::string terminal;
  host_chip_set_log_sink(sink, &terminal);
  log_port_on(17);  // 4 MHz / 17: 235,294 baud, 2 % off 230,400
  send("ok");
  spend_us(50);
  EXPECT_EQ(terminal, "o");  // the second character is still on the wire
  spend_us(50);
  EXPECT_EQ(terminal, "ok");
  host_chip_write(&host_chip_usart6, HostUsartCr1, 0);
  host_chip_write(&host_chip_usart6, HostUsartBrr, 35);  // 114,286 baud: garbage to a 230,400 terminal
  host_chip_write(&host_chip_usart6, HostUsartCr1, kUsartCr1Ue | kUsartCr1Te | kUsartCr1FifoEn);
  send("x");
  spend_us(200);
  EXPECT_EQ(terminal, "ok?");
  host_chip_set_log_sink(nullptr, nullptr);
}

TEST_F(ChipSeamTest, TheLastCharactersGetOutBeforeTheRunEnds) {
  configure(HostCardNone);
  EXPECT_EXIT(
      {
        log_port_on(17);
        send("halted\r\n");  // eight: what the FIFO holds
        host_chip_halt();
      },
      ::testing::ExitedWithCode(kHostExitCrash), "halted\r\n");
}

TEST_F(ChipSeamTest, ASharedLineIsLowWhileAnySidePullsIt) {
  configure(HostCardNone);
  HostPin line = host_pin('C', 6);
  host_chip_set_bits(&host_chip_rcc, HostRccAhb2Enr1, 1u << 2);
  static int changes;
  changes = 0;
  host_chip_pin_watch(
      line, [](HostPin, bool, void*) { ++changes; }, nullptr);
  EXPECT_TRUE(host_chip_pin_level(line));  // the board's pull-up
  // The chip as an open-drain output driving low, then releasing.
  host_chip_set_bits(&host_chip_gpioc, HostGpioOtyper, 1u << 6);
  host_chip_write(&host_chip_gpioc, HostGpioBsrr, 1u << (16 + 6));
  host_chip_modify(&host_chip_gpioc, HostGpioModer, 3u << 12, 1u << 12);
  EXPECT_FALSE(host_chip_pin_level(line));
  host_chip_pin_drive(line, HostPinLow);  // the co-processor pulls too
  host_chip_write(&host_chip_gpioc, HostGpioBsrr, 1u << 6);
  EXPECT_FALSE(host_chip_pin_level(line));
  EXPECT_EQ(host_chip_read(&host_chip_gpioc, HostGpioIdr) & (1u << 6), 0u);
  host_chip_pin_drive(line, HostPinPullUp);
  EXPECT_TRUE(host_chip_pin_level(line));
  EXPECT_EQ(changes, 2);
  // In analog mode the input path reads 0 whatever the line does.
  host_chip_modify(&host_chip_gpioc, HostGpioModer, 3u << 12, 3u << 12);
  EXPECT_EQ(host_chip_read(&host_chip_gpioc, HostGpioIdr) & (1u << 6), 0u);
}

TEST_F(ChipSeamTest, AnUnclockedPortIgnoresItsRegisters) {
  configure(HostCardNone);
  host_chip_write(&host_chip_gpiob, HostGpioModer, 0);
  EXPECT_EQ(host_chip_read(&host_chip_gpiob, HostGpioModer), 0xFFFFFFFFu);
}

TEST_F(ChipSeamTest, ACoreClockBeyondTheFlashWaitStatesEndsTheRun) {
  configure(HostCardNone);
  EXPECT_EXIT(
      {
        host_chip_set_bits(&host_chip_rcc, HostRccCr, kRccCrHseOn);
        host_chip_write(&host_chip_rcc, HostRccPll1Cfgr, 3u | kRccPll1CfgrREn);  // HSE, M 1
        host_chip_write(&host_chip_rcc, HostRccPll1Divr, 9u);                    // N 10, R 1
        host_chip_set_bits(&host_chip_rcc, HostRccCr, kRccCrPll1On);
        host_chip_modify(&host_chip_rcc, HostRccCfgr1, 3u, 3u);  // 160 MHz, no wait states set
      },
      ::testing::ExitedWithCode(kHostExitCrash), "core clock 160000000 Hz with 0 flash wait states");
}

}  // namespace
