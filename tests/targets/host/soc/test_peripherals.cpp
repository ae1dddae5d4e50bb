// The flash programming interface, OTP and the unique id, SPI1, SDMMC1 and
// a USART at their registers.
#include <vector>

#include "chip_fixture.h"
#include "soc/host_soc_clock.h"
#include "soc/host_soc_otp.h"
#include "soc/host_soc_sdmmc.h"
#include "soc/host_soc_spi.h"
#include "soc/host_soc_usart.h"

namespace {

class PeripheralTest : public ChipTest {};

uint32_t flash_sr() { return host_chip_read(&host_chip_flash_ctrl, HostFlashNsSr); }

// Device time from now until `read` first shows one of `flags`, polling as
// firmware does; UINT64_MAX when a million reads never show it.
uint64_t ns_until(HostPeripheral* p, uint32_t reg, uint32_t flags) {
  const uint64_t start = kernel_clock_now_ns();
  for (int i = 0; i < 1'000'000; ++i) {
    if (host_chip_read(p, reg) & flags) return kernel_clock_now_ns() - start;
  }
  return UINT64_MAX;
}

void unlock() {
  host_chip_write(&host_chip_flash_ctrl, HostFlashNsKeyr, kFlashKey1);
  host_chip_write(&host_chip_flash_ctrl, HostFlashNsKeyr, kFlashKey2);
}

}  // namespace

TEST_F(PeripheralTest, FlashProgramsQuadWordsOnlyByTheRules) {
  configure();
  // Without PG: a sequence error, nothing written.
  unlock();
  host_chip_flash_write32(kHostOtpBase, 0);
  EXPECT_NE(flash_sr() & kFlashSrPgsErr, 0u);
  host_chip_write(&host_chip_flash_ctrl, HostFlashNsSr, kFlashSrErrors);
  host_chip_write(&host_chip_flash_ctrl, HostFlashNsCr, kFlashCrPg);
  // Not on a 16-byte boundary: an alignment error.
  host_chip_flash_write32(kHostOtpBase + 4, 0);
  EXPECT_NE(flash_sr() & kFlashSrPgaErr, 0u);
  host_chip_write(&host_chip_flash_ctrl, HostFlashNsSr, kFlashSrErrors);
  // A quad-word programs once all four words are there.
  for (uint32_t i = 0; i < 4; ++i) {
    host_chip_flash_write32(kHostOtpBase + 16 + 4 * i, 0x11111111 * (i + 1));
    EXPECT_EQ((flash_sr() & kFlashSrWdw) != 0, i < 3);
  }
  EXPECT_NE(flash_sr() & kFlashSrBsy, 0u);
  while (flash_sr() & kFlashSrBsy) spend_us(10);
  EXPECT_NE(flash_sr() & kFlashSrEop, 0u);
  EXPECT_EQ(host_chip_flash_read32(kHostOtpBase + 20), 0x22222222u);
  // Once written, never again.
  for (uint32_t i = 0; i < 4; ++i) host_chip_flash_write32(kHostOtpBase + 16 + 4 * i, 0);
  EXPECT_NE(flash_sr() & kFlashSrProgErr, 0u);
  EXPECT_EQ(host_chip_flash_read32(kHostOtpBase + 20), 0x22222222u);
  // Outside the OTP area: write protected.
  host_chip_flash_write32(0x08000000, 0);
  EXPECT_NE(flash_sr() & kFlashSrWrpErr, 0u);
}

TEST_F(PeripheralTest, WrongFlashKeyLocksUntilTheNextReset) {
  configure();
  host_chip_write(&host_chip_flash_ctrl, HostFlashNsKeyr, 0x12345678);
  unlock();
  EXPECT_NE(host_chip_read(&host_chip_flash_ctrl, HostFlashNsCr) & kFlashCrLock, 0u);
  configure();
  unlock();
  EXPECT_EQ(host_chip_read(&host_chip_flash_ctrl, HostFlashNsCr) & kFlashCrLock, 0u);
}

TEST_F(PeripheralTest, OtpAndUniqueIdAreFilesOfTheDataFolder) {
  configure();
  uint32_t uid = host_chip_flash_read32(kHostUidBase);
  EXPECT_EQ(std::filesystem::file_size(path("otp.bin")), 512u);
  EXPECT_EQ(std::filesystem::file_size(path("uid.bin")), 12u);
  configure();
  EXPECT_EQ(host_chip_flash_read32(kHostUidBase), uid);  // the same chip after a reset
}

TEST_F(PeripheralTest, SpiMasterWithItsInternalSelectLowTakesAModeFault) {
  configure();
  // SPI1's clock on and out of reset.
  host_chip_set_bits(&host_chip_rcc, HostRccApb2Enr, 1u << 12);
  host_chip_write(&host_chip_spi1, HostSpiCfg2, kSpiCfg2Master | kSpiCfg2Ssm);
  host_chip_write(&host_chip_spi1, HostSpiCr1, kSpiCr1Spe);  // SSI low: another master selects us
  EXPECT_NE(host_chip_read(&host_chip_spi1, HostSpiSr) & kSpiSrModf, 0u);
  EXPECT_EQ(host_chip_read(&host_chip_spi1, HostSpiCr1) & kSpiCr1Spe, 0u);
  host_chip_write(&host_chip_spi1, HostSpiIfcr, kSpiIfcrModfc);
  host_chip_write(&host_chip_spi1, HostSpiCr1, kSpiCr1Ssi | kSpiCr1Spe);
  EXPECT_EQ(host_chip_read(&host_chip_spi1, HostSpiSr) & kSpiSrModf, 0u);
  EXPECT_NE(host_chip_read(&host_chip_spi1, HostSpiSr) & kSpiSrTxp, 0u);
}

TEST_F(PeripheralTest, SdmmcStatusPollsSeeACommandEndAtItsTimeAndTheClockGateAtOnce) {
  configure();
  host_chip_set_bits(&host_chip_rcc, HostRccAhb2Enr1, 1u << 27);
  host_chip_write(&host_chip_sdmmc1, HostSdmmcPower, kSdmmcPowerOn);
  struct Case {
    uint32_t divider;     // 48 MHz / (2 * divider)
    uint64_t command_ns;  // 48 clocks of CMD0
  };
  for (const Case& c : {Case{60, 120'000}, Case{2, 4'000}, Case{60, 120'000}}) {
    host_chip_write(&host_chip_sdmmc1, HostSdmmcClkcr, c.divider);
    host_chip_write(&host_chip_sdmmc1, HostSdmmcCmdr, kSdmmcCmdrCpsmEn);  // CMD0, no response
    // The write itself takes 20 ns; a poll's repeats double up to about 10 us.
    const uint64_t took = ns_until(&host_chip_sdmmc1, HostSdmmcStar, kSdmmcCmdSent);
    EXPECT_GE(took, c.command_ns - 20) << "divider " << c.divider;
    EXPECT_LE(took, c.command_ns + 11'000) << "divider " << c.divider;
    EXPECT_EQ(host_chip_read(&host_chip_sdmmc1, HostSdmmcStar) & kSdmmcCpsmAct, 0u);
    host_chip_write(&host_chip_sdmmc1, HostSdmmcIcr, kSdmmcCmdSent);
    EXPECT_EQ(host_chip_read(&host_chip_sdmmc1, HostSdmmcStar) & kSdmmcCmdSent, 0u);
  }
  // Its clock gated, the block reads nothing, between two changes too.
  host_chip_write(&host_chip_sdmmc1, HostSdmmcArgr, 0x1234);
  EXPECT_EQ(host_chip_read(&host_chip_sdmmc1, HostSdmmcArgr), 0x1234u);
  host_chip_clear_bits(&host_chip_rcc, HostRccAhb2Enr1, 1u << 27);
  EXPECT_EQ(host_chip_read(&host_chip_sdmmc1, HostSdmmcArgr), 0u);
  EXPECT_EQ(host_chip_read(&host_chip_sdmmc1, HostSdmmcPower), 0u);
}

TEST_F(PeripheralTest, UsartCharacterTimeFollowsTheClockTreeAndItsOwnRegisters) {
  configure();
  host_chip_set_bits(&host_chip_rcc, HostRccApb1Enr1, 1u << 17);
  host_chip_write(&host_chip_usart2, HostUsartCr1, kUsartCr1Ue | kUsartCr1Te);
  struct Case {
    uint32_t ppre1;         // APB1's divider: below 4 /1, 4 /2
    uint32_t brr;           // of PCLK1 (4 MHz from MSIS at reset, over PPRE1)
    uint64_t character_ns;  // 10 bits
  };
  for (const Case& c : {Case{0, 40, 100'000}, Case{4, 40, 200'000}, Case{4, 20, 100'000}, Case{0, 20, 50'000}}) {
    host_chip_modify(&host_chip_rcc, HostRccCfgr2, 7u << kRccCfgr2Ppre1Shift, c.ppre1 << kRccCfgr2Ppre1Shift);
    host_chip_write(&host_chip_usart2, HostUsartBrr, c.brr);
    host_chip_write(&host_chip_usart2, HostUsartTdr, 'x');
    const uint64_t took = ns_until(&host_chip_usart2, HostUsartIsr, kUsartIsrTc);
    EXPECT_GE(took, c.character_ns - 20) << "PPRE1 " << c.ppre1 << ", BRR " << c.brr;
    EXPECT_LE(took, c.character_ns + 11'000) << "PPRE1 " << c.ppre1 << ", BRR " << c.brr;
  }
}

TEST_F(PeripheralTest, UsartStatusPollsSeeAPeersCharacterOneFrameAfterItWasSent) {
  configure();
  host_chip_set_bits(&host_chip_rcc, HostRccAhb2Enr1, 1u << 0);         // GPIOA
  host_chip_set_bits(&host_chip_rcc, HostRccApb1Enr1, 1u << 17);        // USART2
  host_chip_modify(&host_chip_gpioa, HostGpioModer, 3u << 6, 2u << 6);  // PA3, its Rx, in AF7
  host_chip_modify(&host_chip_gpioa, HostGpioAfrl, 0xFu << 12, 7u << 12);
  const HostSerialLine line = host_serial_line_8n1(100'000);
  host_chip_serial_attach(HostSerialUsart2, &line, HostSerialPeer{nullptr, nullptr});
  host_chip_write(&host_chip_usart2, HostUsartBrr, 40);  // 4 MHz / 40: 100 us a character
  host_chip_write(&host_chip_usart2, HostUsartCr1, kUsartCr1Ue | kUsartCr1Re | kUsartCr1Te);
  constexpr uint64_t kCharacterNs = 100'000;
  struct Case {
    bool chip_sending;  // the port's own character on the wire meanwhile
    uint64_t after_ns;  // the peer sends this long after the chip's character started
  };
  for (const Case& c : {Case{false, 0}, Case{true, 10'000}, Case{true, 70'000}}) {
    if (c.chip_sending) host_chip_write(&host_chip_usart2, HostUsartTdr, 'x');
    // Polls that find nothing new, then the peer's character from its own side.
    const uint64_t start = kernel_clock_now_ns();
    while (kernel_clock_now_ns() - start < c.after_ns) {
      EXPECT_EQ(host_chip_read(&host_chip_usart2, HostUsartIsr) & kUsartIsrRxfne, 0u);
    }
    const uint8_t byte = 'a';
    host_chip_serial_send(HostSerialUsart2, &byte, 1);
    const uint64_t took = ns_until(&host_chip_usart2, HostUsartIsr, kUsartIsrRxfne);
    EXPECT_GE(took, kCharacterNs - 20) << "sent after " << c.after_ns << " ns";
    EXPECT_LE(took, kCharacterNs + 11'000) << "sent after " << c.after_ns << " ns";
    EXPECT_EQ(host_chip_read(&host_chip_usart2, HostUsartRdr), byte);
    ns_until(&host_chip_usart2, HostUsartIsr, kUsartIsrTc);
  }
}
