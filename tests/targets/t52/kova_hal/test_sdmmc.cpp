// The SD/eMMC host over the card model: what the storage layer sees
// (results, the card description, log lines), the commands the card got,
// and the blocks in card.img.
#include <algorithm>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "board/sd_card.h"
#include "hal_fixture.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_sdmmc.h"
#include "soc/host_soc_sdmmc.h"

namespace {

// Drives the SD/eMMC host through card start, block transfers and failures, and checks each from
// several sides: the HAL's result, its log, the host's clock register, the commands the card model
// recorded and the bytes in card.img. The usual order is start(), which boots with a chosen card
// and sets up the host, then any change to the model, then init_card(), which identifies the card,
// then transfers. Tests that loop over cases call start() in each pass and count on it to begin a
// new command list and log.
class SdTest : public HalTest {
 protected:
  void start(HostCardKind kind, uint32_t size_mib = 64, bool rtos = false) {
    boot(kind, size_mib);
    // rtos is captured by value and picks the way the host waits for its events. No card is
    // touched yet, so a test can still alter the model before init_card().
    run_thread([rtos] {
      kova_hal_clock_init();
      kova_hal_sdmmc_init(rtos);
    });
  }
  bool init_card() {
    bool ok = false;
    run_thread([&] { ok = kova_hal_sdmmc_init_card(); });
    return ok;
  }
  KovaHalSdInfo info() {
    KovaHalSdInfo i{};
    kova_hal_sdmmc_get_card_info(&i);
    return i;
  }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    // Application commands get their own names, so ACMD6 and CMD6 are counted apart although both
    // have index 6.
    for (const auto& c : host_sd_card_commands()) out.push_back(host_sd_card_command_name(c.command));
    return out;
  }
  static size_t sent(const std::string& name) {
    auto n = names();
    return static_cast<size_t>(std::count(n.begin(), n.end(), name));
  }
  // Arguments come back in the order sent, so comparing the whole list also catches extra, missing
  // or reordered commands. For an application command, pass the index combined with
  // kHostSdAppCommand.
  static std::vector<uint32_t> arguments(uint8_t command) {
    std::vector<uint32_t> out;
    for (const auto& c : host_sd_card_commands()) {
      if (c.command == command) out.push_back(c.argument);
    }
    return out;
  }
  static uint32_t clkcr() { return host_chip_read(&host_chip_sdmmc1, HostSdmmcClkcr); }
  static std::vector<uint8_t> pattern(size_t blocks, uint8_t seed) {
    std::vector<uint8_t> data(blocks * 512);
    // 512 x 31 is a multiple of 256, so without the i / 512 term all blocks would hold the same
    // bytes. With seed 1, block 0 starts with 1 and block 1 with 2, which lets a swapped or
    // repeated block show up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + seed + i / 512);
    return data;
  }
  bool has(const std::string& text) const { return log().find(text) != std::string::npos; }
};

// One card and what its start must give. The expected block count is size_mib x 2048, as 1 MiB
// holds 2048 blocks of 512 bytes: 64 MiB gives 131,072. The found text is the log line that shows
// which identification path was taken.
struct StartCase {
  const char* name;
  HostCardKind kind;
  uint32_t size_mib;
  bool uhs;
  KovaHalSdType type;
  KovaHalSdVersion version;
  KovaHalSdSpeed speed;
  uint32_t blocks;
  uint32_t divider;  // the card clock is 160 MHz / (2 x divider), or 160 MHz for 0
  const char* found;
};

}  // namespace

TEST_F(SdTest, CardsStartWithTheirKindsSizesAndClocks) {
  // clang-format off
  const StartCase cases[] = {
      {"SDHC UHS", HostCardSdhc, 64, true, KovaHalSdTypeHCXC, KovaHalSdVersion2, KovaHalSdSpeedUltraHigh, 131072, 0,
       "Response to CMD8, assume SD card v2.x"},
      {"SDHC", HostCardSdhc, 64, false, KovaHalSdTypeHCXC, KovaHalSdVersion2, KovaHalSdSpeedHigh, 131072, 1,
       "Response to CMD8, assume SD card v2.x"},
      // C_SIZE, C_SIZE_MULT and READ_BL_LEN: (4095 + 1) x 2^9 x 2^10 / 512.
      {"SDSC", HostCardSdsc, 2048, true, KovaHalSdTypeSC, KovaHalSdVersion1, KovaHalSdSpeedNormal, 4194304, 3,
       "No response to CMD8, assume SD card v1.x"},
      {"eMMC small", HostCardEmmc, 64, true, KovaHalSdTypeMMCLowCapacity, KovaHalSdVersion1, KovaHalSdSpeedNormal,
       131072, 2, "Found low capacity MMC"},
      {"eMMC large", HostCardEmmc, 4096, true, KovaHalSdTypeMMCHighCapacity, KovaHalSdVersion1,
       KovaHalSdSpeedNormal, 8388608, 2, "Found high capacity MMC"},
  };
  // clang-format on
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before start(), because the rows differ in card size and the image of the previous
    // row would otherwise still be there at the boot.
    std::filesystem::remove(path("card.img"));  // another card in the slot
    start(c.kind, c.size_mib);
    // Set between the boot and the card init, since the init is where the bus speed gets chosen.
    host_sd_card_set_uhs(c.uhs);
    ASSERT_TRUE(init_card());
    KovaHalSdInfo i = info();
    EXPECT_TRUE(kova_hal_sd_alive());
    EXPECT_EQ(i.type, c.type);
    EXPECT_EQ(i.version, c.version);
    EXPECT_EQ(i.speed, c.speed);
    EXPECT_EQ(i.logical_block_count, c.blocks);
    EXPECT_EQ(i.logical_block_size, 512u);
    EXPECT_EQ(clkcr() & kSdmmcClkcrClkDivMask, c.divider);
    EXPECT_EQ((clkcr() & kSdmmcClkcrWidBusMask) >> kSdmmcClkcrWidBusShift, 1u);  // 4 bits
    EXPECT_TRUE(has(c.found)) << log();
    bool emmc = c.kind == HostCardEmmc;
    // eMMC first: an eMMC never sees ACMD41, an SD card is tried as eMMC.
    EXPECT_EQ(sent("ACMD41") == 0, emmc);
    EXPECT_EQ(has("MMC init failed, trying SD card"), !emmc);
    // Sent for SD cards as well, because the eMMC attempt comes first.
    EXPECT_GT(sent("CMD1"), 0u);
  }
}

TEST_F(SdTest, SdCardDescriptionComesFromItsCid) {
  start(HostCardSdhc);
  ASSERT_TRUE(init_card());
  KovaHalSdInfo i = info();
  EXPECT_EQ(i.manufacturer_id, 0x1B);
  // Compared as C strings, so the driver has to terminate the characters it takes from the CID.
  EXPECT_STREQ(i.oem_id, "TV");
  EXPECT_STREQ(i.product_name, "TAVO1");
  EXPECT_EQ(i.product_revision_major, 2);
  EXPECT_EQ(i.product_revision_minor, 1);
  EXPECT_EQ(i.product_serial_number, 0x5EED0001u);
  EXPECT_EQ(i.manufacturing_year, 2024);
  EXPECT_EQ(i.manufacturing_month, 6);
  // The SD bus width went to 4 bits with ACMD6 after the SCR said it can.
  EXPECT_EQ(arguments(6 | kHostSdAppCommand), (std::vector<uint32_t>{2}));
}

TEST_F(SdTest, EmmcDeviceTypeChoosesDoubleDataRate) {
  // The CMD6 arguments carry an access mode, an EXT_CSD index and a value: 0x03B70500 writes 5 to
  // byte 0xB7, the bus width. The two device types differ only in bit 2, which announces double
  // data rate.
  struct Case {
    uint8_t device_type;
    bool ddr;
    std::vector<uint32_t> switches;  // CMD6 arguments
  };
  const Case cases[] = {
      // Width 4, high-speed timing, then 4-bit DDR.
      {0x07, true, {0x03B70100, 0x03B90100, 0x03B70500}},
      {0x03, false, {0x03B70100, 0x03B90100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_type);
    start(HostCardEmmc);
    // EXT_CSD byte 196 is the device type. The init reads it, so it has to be changed before
    // init_card().
    host_sd_card_set_ext_csd(196, c.device_type);
    ASSERT_TRUE(init_card());
    EXPECT_EQ(arguments(6), c.switches);
    EXPECT_EQ((clkcr() & kSdmmcClkcrDdr) != 0, c.ddr);
    EXPECT_NE(clkcr() & kSdmmcClkcrBusSpeed, 0u);
    EXPECT_EQ(clkcr() & kSdmmcClkcrClkDivMask, 2u);  // 40 MHz
    // Blocks still move at that clock and width.
    std::vector<uint8_t> data = pattern(2, 9);
    run_thread([&] { EXPECT_TRUE(kova_hal_sdmmc_write_blocks(data.data(), 7, 2, 1000)); });
    EXPECT_EQ(read_file("card.img", 7 * 512, data.size()), data);
  }
}

TEST_F(SdTest, EmmcPowerClassFollowsTheBusBeforeASwitch) {
  start(HostCardEmmc);
  // No double data rate, which keeps a second bus width switch out of the list below.
  host_sd_card_set_ext_csd(196, 0x03);
  host_sd_card_set_ext_csd(200, 0x21);  // 52 MHz: class 1 at 4 bits, 2 at 8 bits
  ASSERT_TRUE(init_card());
  // The power class switch, 0x03BB0100, has to sit between the width and the timing: the width
  // picks the low digit of 0x21, and the class must be raised before the faster clock. The value
  // written is therefore 1, not 2.
  EXPECT_EQ(arguments(6), (std::vector<uint32_t>{0x03B70100, 0x03BB0100, 0x03B90100}));
  EXPECT_EQ(sent("CMD8"), 2u);  // EXT_CSD read again after the power class changed
}

TEST_F(SdTest, EmptySlotFailsBothStarts) {
  // With no card, both attempts run to their end. A missing answer to CMD8 is not yet a failure,
  // since old SD cards give none either, so the SD attempt fails only at the command after it.
  start(HostCardNone);
  EXPECT_FALSE(init_card());
  EXPECT_FALSE(kova_hal_sd_alive());
  EXPECT_TRUE(has("sdmmc_mmc_power_on failed with error 0x10000000")) << log();
  EXPECT_TRUE(has("MMC init failed, trying SD card"));
  EXPECT_TRUE(has("No response to CMD8, assume SD card v1.x"));
  EXPECT_TRUE(has("sdmmc_power_on failed with error 0x00000004"));  // the CMD55 before ACMD41
  EXPECT_TRUE(has("SD card init failed"));
}

TEST_F(SdTest, AlignedRunIsOneMultiBlockCommandUnalignedGoesBlockByBlock) {
  start(HostCardSdhc);
  ASSERT_TRUE(init_card());
  std::vector<uint8_t> aligned = pattern(3, 1);
  std::vector<uint8_t> storage(3 * 512 + 1);
  // The spare byte leaves room to shift the start by one when the vector is 4-byte aligned, so the
  // pointer is unaligned either way and three blocks still fit.
  uint8_t* unaligned = storage.data() + (reinterpret_cast<uintptr_t>(storage.data()) % 4 == 0 ? 1 : 0);
  std::vector<uint8_t> second = pattern(3, 2);
  std::copy(second.begin(), second.end(), unaligned);

  // Drops the commands of the card start, so that the counts below belong to this one transfer.
  host_sd_card_clear_commands();
  run_thread([&] { EXPECT_TRUE(kova_hal_sdmmc_write_blocks(aligned.data(), 100, 3, 1000)); });
  EXPECT_EQ(arguments(25), (std::vector<uint32_t>{100}));
  EXPECT_EQ(sent("CMD12"), 1u);
  EXPECT_EQ(sent("CMD24"), 0u);

  host_sd_card_clear_commands();
  run_thread([&] { EXPECT_TRUE(kova_hal_sdmmc_write_blocks(unaligned, 200, 3, 1000)); });
  // Each block gets its own single-block command, with the address going up by one.
  EXPECT_EQ(arguments(24), (std::vector<uint32_t>{200, 201, 202}));
  EXPECT_EQ(sent("CMD25"), 0u);

  // card.img is addressed in bytes: block 100 lies at 51,200. Reading the file checks the writes
  // without using the driver's own read path.
  EXPECT_EQ(read_file("card.img", 100 * 512, 3 * 512), aligned);
  EXPECT_EQ(read_file("card.img", 200 * 512, 3 * 512), second);

  std::vector<uint8_t> back(3 * 512 + 1, 0);
  uint8_t* into = back.data() + (reinterpret_cast<uintptr_t>(back.data()) % 4 == 0 ? 1 : 0);
  host_sd_card_clear_commands();
  // Reads follow the same rule as writes: an unaligned target is filled by one CMD17 per block.
  run_thread([&] { EXPECT_TRUE(kova_hal_sdmmc_read_blocks(into, 200, 3, 1000)); });
  EXPECT_EQ(std::vector<uint8_t>(into, into + 3 * 512), second);
  EXPECT_EQ(arguments(17), (std::vector<uint32_t>{200, 201, 202}));
  EXPECT_TRUE(kova_hal_sd_alive());
}

TEST_F(SdTest, StandardCapacityCardsGetByteAddresses) {
  start(HostCardSdsc);
  ASSERT_TRUE(init_card());
  std::vector<uint8_t> data = pattern(2, 3);
  host_sd_card_clear_commands();
  run_thread([&] {
    EXPECT_TRUE(kova_hal_sdmmc_write_blocks(data.data(), 10, 2, 1000));
    std::vector<uint8_t> back(data.size());
    EXPECT_TRUE(kova_hal_sdmmc_read_blocks(back.data(), 10, 1, 1000));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512, data.begin()));
  });
  // Callers still pass block numbers. For this card type block 10 is sent as byte 5120, whereas
  // the SDHC test above sees its block number unchanged.
  EXPECT_EQ(arguments(25), (std::vector<uint32_t>{10 * 512}));
  EXPECT_EQ(arguments(17), (std::vector<uint32_t>{10 * 512}));
  EXPECT_EQ(read_file("card.img", 10 * 512, data.size()), data);
}

TEST_F(SdTest, RangeChecksKeepTheCardAlive) {
  start(HostCardSdhc);
  ASSERT_TRUE(init_card());
  // The highest valid block, 131,071 on a 64 MiB card. One block from there fits, two would end
  // past the card.
  const uint32_t last = info().logical_block_count - 1;
  std::vector<uint8_t> buffer(2 * 512);
  host_sd_card_clear_commands();
  run_thread([&] {
    // A count of zero succeeds without sending a command.
    EXPECT_TRUE(kova_hal_sdmmc_read_blocks(buffer.data(), 5, 0, 1000));
    EXPECT_TRUE(host_sd_card_commands().empty());
    EXPECT_TRUE(kova_hal_sdmmc_read_blocks(buffer.data(), last, 1, 1000));
    EXPECT_FALSE(kova_hal_sdmmc_read_blocks(buffer.data(), last, 2, 1000));
    // address + count would wrap to a small number in 32 bits.
    EXPECT_FALSE(kova_hal_sdmmc_write_blocks(buffer.data(), 0xFFFFFFFF, 2, 1000));
  });
  EXPECT_TRUE(has("Address out of range"));
  // A range error is the caller's and reaches no card, so unlike a failed transfer it must not
  // mark the card dead.
  EXPECT_TRUE(kova_hal_sd_alive());
  EXPECT_EQ(sent("CMD17"), 1u);
  EXPECT_EQ(sent("CMD25"), 0u);
}

TEST_F(SdTest, FailedRunsAreReportedAndKillTheCard) {
  // The block count decides which command can be faulted: one block uses 17 or 24, two use 18 or a
  // multi-block write closed by 12. The waits lie on both sides of the hardware's 31 ms data
  // timeout: at 5 ms the driver gives up first and logs a timeout, at 200 ms the host reports its
  // own error bits.
  struct Case {
    const char* name;
    HostSdFault fault;
    int command;
    uint32_t timeout_ms;
    bool write;
    uint32_t blocks;
    const char* line;
  };
  // clang-format off
  const Case cases[] = {
      {"no data, short wait", HostSdFaultDataTimeout, 17, 5, false, 1, "DMA operation timeout for 1 blocks at 0x00000010"},
      // 5,000,000 periods of the 160 MHz card clock: 31 ms.
      {"no data, long wait", HostSdFaultDataTimeout, 18, 200, false, 2,
       "DMA operation error 0x00000008 for 2 blocks at 0x00000010"},
      {"bad CRC", HostSdFaultDataCrc, 18, 200, false, 2, "DMA operation error 0x00000002 for 2 blocks at 0x00000010"},
      // The run itself went through; its stop command got no answer.
      {"stop unanswered", HostSdFaultNoResponse, 12, 200, true, 2,
       "DMA operation error 0x00000004 for 2 blocks at 0x00000010"},
      {"command unanswered", HostSdFaultNoResponse, 24, 200, true, 1,
       "sdmmc_write_blocks_dma call failed for 1 blocks at 0x00000010"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(HostCardSdhc);
    ASSERT_TRUE(init_card());
    // Armed after the card init, so the fault hits the transfer and not the start.
    host_sd_card_inject(c.fault, c.command, 1);
    std::vector<uint8_t> buffer = pattern(c.blocks, 4);
    // Starts as true, so a false afterwards can only come from the transfer call.
    bool ok = true;
    run_thread([&] {
      ok = c.write ? kova_hal_sdmmc_write_blocks(buffer.data(), 16, c.blocks, c.timeout_ms)
                   : kova_hal_sdmmc_read_blocks(buffer.data(), 16, c.blocks, c.timeout_ms);
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has(c.line)) << log();
    EXPECT_FALSE(kova_hal_sd_alive());
    // A new start brings the card back.
    EXPECT_TRUE(init_card()) << log();
    // init_card() alone was enough, with no boot in between, so a dead card can be recovered while
    // the firmware runs.
    EXPECT_TRUE(kova_hal_sd_alive());
  }
}

TEST_F(SdTest, KernelEventModeMovesBlocksToo) {
  // The size is spelled out only to reach the third argument. The other tests leave rtos false, so
  // this is the one that covers transfers in the other mode.
  start(HostCardSdhc, 64, true);
  ASSERT_TRUE(init_card());
  std::vector<uint8_t> data = pattern(8, 5);
  std::vector<uint8_t> back(data.size());
  run_thread([&] {
    EXPECT_TRUE(kova_hal_sdmmc_write_blocks(data.data(), 1000, 8, 1000));
    EXPECT_TRUE(kova_hal_sdmmc_read_blocks(back.data(), 1000, 8, 1000));
  });
  EXPECT_EQ(back, data);
  // The image is checked besides the data read back, because a write and a read that erred in the
  // same way would still agree with each other.
  EXPECT_EQ(read_file("card.img", 1000 * 512, data.size()), data);
}
