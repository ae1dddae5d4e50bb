// The flash programming interface, OTP and the unique id, and SPI1 at their registers.
#include <vector>

#include "chip_fixture.h"
#include "soc/host_soc_otp.h"
#include "soc/host_soc_spi.h"

namespace {

class PeripheralTest : public ChipTest {};

uint32_t flash_sr() { return host_chip_read(&host_chip_flash_ctrl, HostFlashNsSr); }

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
