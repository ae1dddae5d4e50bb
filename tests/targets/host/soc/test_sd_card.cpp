// The card model at its command interface: states, answers and the image.
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "board/sd_card.h"
#include "chip_fixture.h"

namespace {

class SdCardTest : public ChipTest {
 protected:
  HostSdAnswer cmd(uint8_t index, uint32_t argument = 0) {
    spend_us(300);
    return host_sd_card()->command(index, argument, kernel_clock_now_ns());
  }
  HostSdAnswer acmd(uint8_t index, uint32_t argument, uint16_t rca = 0) {
    cmd(55, uint32_t{rca} << 16);
    return cmd(index, argument);
  }
  // An SD card through identification into the transfer state; its address.
  uint16_t to_transfer() {
    cmd(0);
    cmd(8, 0x1AA);
    HostSdAnswer ocr{};
    do {
      ocr = acmd(41, 0xC1100000);
    } while (!(ocr.words[0] & 0x80000000));
    cmd(2);
    uint16_t rca = static_cast<uint16_t>(cmd(3).words[0] >> 16);
    cmd(7, uint32_t{rca} << 16);
    return rca;
  }
  static uint32_t state(const HostSdAnswer& a) { return (a.words[0] >> 9) & 0xF; }
};

}  // namespace

TEST_F(SdCardTest, IllegalCommandIsUnansweredAndShowsInTheNextStatus) {
  configure();
  uint16_t rca = to_transfer();
  EXPECT_EQ(cmd(1, 0x40FF8000).reply, HostSdReplyNone);  // CMD1 is not an SD command
  HostSdAnswer status = cmd(13, uint32_t{rca} << 16);
  ASSERT_EQ(status.reply, HostSdReplyShort);
  EXPECT_NE(status.words[0] & (1u << 22), 0u);
  EXPECT_EQ(state(status), 4u);                                       // transfer
  EXPECT_EQ(cmd(13, uint32_t{rca} << 16).words[0] & (1u << 22), 0u);  // cleared once read
}

TEST_F(SdCardTest, PowerUpTakesTimeAndHighCapacityNeedsTheHostToSupportIt) {
  configure();
  cmd(0);
  cmd(8, 0x1AA);
  EXPECT_EQ(acmd(41, 0xC1100000).words[0] & 0x80000000, 0u);  // busy
  spend_us(25'000);
  uint32_t ocr = acmd(41, 0xC1100000).words[0];
  EXPECT_EQ(ocr & 0xC0000000, 0xC0000000u);  // ready, high capacity
  // A host without HCS support does not see CCS.
  cmd(0);
  cmd(8, 0x1AA);
  acmd(41, 0x00100000);
  spend_us(25'000);
  EXPECT_EQ(acmd(41, 0x00100000).words[0] & 0xC0000000, 0x80000000u);
}

TEST_F(SdCardTest, BlocksLandInTheSparseImage) {
  configure();  // 1 GiB by default
  uint16_t rca = to_transfer();
  HostSdAnswer a = cmd(24, 1000);
  ASSERT_TRUE(a.data);
  std::vector<uint8_t> block(512, 0x5A);
  EXPECT_EQ(host_sd_card()->write_block(block.data(), 512, kernel_clock_now_ns()), HostSdBlockOk);
  // At once, the card is still programming the block.
  EXPECT_EQ(state(host_sd_card()->command(13, uint32_t{rca} << 16, kernel_clock_now_ns())), 7u);
  spend_us(1000);
  EXPECT_EQ(state(cmd(13, uint32_t{rca} << 16)), 4u);
  struct stat st {};
  ASSERT_EQ(stat(path("card.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1024ll << 20);
  EXPECT_LT(st.st_blocks * 512, 1ll << 20);  // only the written part takes space
  std::ifstream in(path("card.img"), std::ios::binary);
  in.seekg(1000 * 512);
  std::vector<char> back(512);
  in.read(back.data(), 512);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), block);
  // Past the end: OUT_OF_RANGE and no data.
  HostSdAnswer beyond = cmd(17, (1024u << 11));
  EXPECT_FALSE(beyond.data);
  EXPECT_NE(beyond.words[0] & 0x80000000, 0u);
}

TEST_F(SdCardTest, CardInTheSlotKeepsItsSize) {
  configure(HostCardSdhc, 32);
  configure(HostCardSdhc, 256);  // the option only sizes a new image
  EXPECT_EQ(std::filesystem::file_size(path("card.img")), 32u << 20);
}

TEST_F(SdCardTest, CsdDescribesTheCapacity) {
  struct Case {
    HostCardKind kind;
    uint32_t mib;
    uint32_t csd_structure;
    uint32_t read_bl_len;
    uint32_t c_size;
  };
  // clang-format off
  const Case cases[] = {
      {HostCardSdhc, 64, 1, 9, 127},     // (C_SIZE + 1) x 512 KiB
      {HostCardSdsc, 64, 0, 9, 255},     // (C_SIZE + 1) x 2^9 x 2^9
      {HostCardSdsc, 2048, 0, 10, 4095},
      {HostCardEmmc, 1024, 3, 9, 4095},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mib);
    std::filesystem::remove(path("card.img"));
    configure(c.kind, c.mib);
    cmd(0);
    if (c.kind == HostCardEmmc) {
      while (!(cmd(1, 0xC0FF8000).words[0] & 0x80000000)) spend_us(1000);
    } else {
      cmd(8, 0x1AA);
      while (!(acmd(41, 0xC1100000).words[0] & 0x80000000)) spend_us(1000);
    }
    cmd(2);
    uint32_t rca = c.kind == HostCardEmmc ? 2 : cmd(3).words[0] >> 16;
    if (c.kind == HostCardEmmc) cmd(3, rca << 16);
    HostSdAnswer csd = cmd(9, rca << 16);
    ASSERT_EQ(csd.reply, HostSdReplyLong);
    auto bits = [&](unsigned hi, unsigned lo) {
      uint32_t v = 0;
      for (unsigned b = hi + 1; b-- > lo;) v = v << 1 | ((csd.words[3 - b / 32] >> (b % 32)) & 1);
      return v;
    };
    EXPECT_EQ(bits(127, 126), c.csd_structure);
    EXPECT_EQ(bits(83, 80), c.read_bl_len);
    EXPECT_EQ(c.kind == HostCardSdhc ? bits(69, 48) : bits(73, 62), c.c_size);
  }
}

// A long run's log keeps the latest commands, not all of them.
TEST_F(SdCardTest, TheCommandLogKeepsTheLatestCommandsOnly) {
  configure();
  const uint16_t rca = to_transfer();
  host_sd_card_clear_commands();
  constexpr uint32_t kSent = 5 * kHostSdCommandsKept + 7;
  for (uint32_t i = 0; i < kSent; ++i)
    host_sd_card()->command(13, uint32_t{rca} << 16 | (i & 0xFFFF), kernel_clock_now_ns());
  const std::vector<HostSdCommandRecord>& log = host_sd_card_commands();
  EXPECT_GE(log.size(), kHostSdCommandsKept);
  EXPECT_LE(log.size(), 2 * kHostSdCommandsKept);
  ASSERT_FALSE(log.empty());
  // In order, ending with the last one sent.
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].argument & 0xFFFF, (kSent - log.size() + i) & 0xFFFF) << i;
  }
}

// A run of blocks taken at once gives what block by block gives: the same
// bytes, the same stop and the card left at the same place.
TEST_F(SdCardTest, ARunOfBlocksReadsAsItsBlocksOneByOne) {
  constexpr uint32_t kBlocks = 32u << 11;  // a 32 MiB card
  struct Case {
    const char* name;
    uint8_t command;
    uint32_t first;
    uint32_t count;
    int fault;  // a HostSdFault, or -1
    uint32_t good;
    HostSdBlockResult failure;
  };
  // clang-format off
  const Case cases[] = {
      {"a plain run", 18, 100, 8, -1, 8, HostSdBlockOk},
      {"past the end", 18, kBlocks - 2, 4, -1, 2, HostSdBlockTimeout},
      {"a bad CRC", 18, 100, 8, HostSdFaultDataCrc, 0, HostSdBlockCrcError},
      {"no data", 18, 100, 8, HostSdFaultDataTimeout, 0, HostSdBlockTimeout},
      {"one block only", 17, 100, 3, -1, 1, HostSdBlockTimeout},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path("card.img"));
    configure(HostCardSdhc, 32);
    {
      std::fstream image(path("card.img"), std::ios::in | std::ios::out | std::ios::binary);
      for (uint32_t b : {99u, 100u, 101u, 102u, 103u, 104u, 105u, 106u, 107u, 108u, kBlocks - 2, kBlocks - 1}) {
        std::vector<char> block(512, static_cast<char>(b * 7 + 1));
        image.seekp(uint64_t{b} * 512);
        image.write(block.data(), 512);
      }
    }
    const uint16_t rca = to_transfer();
    if (c.fault >= 0) host_sd_card_inject(static_cast<HostSdFault>(c.fault), c.command, 1);
    ASSERT_TRUE(cmd(c.command, c.first).data);
    std::vector<uint8_t> out(c.count * 512, 0xEE);
    HostSdBlockResult failure = HostSdBlockOk;
    const uint32_t good = host_sd_card()->read_blocks(out.data(), 512, c.count, kernel_clock_now_ns(), &failure);
    EXPECT_EQ(good, c.good);
    if (good < c.count) {
      EXPECT_EQ(failure, c.failure);
    }
    for (uint32_t k = 0; k < good; ++k) {
      EXPECT_EQ(out[k * 512], static_cast<uint8_t>((c.first + k) * 7 + 1)) << k;
      EXPECT_EQ(out[k * 512 + 511], static_cast<uint8_t>((c.first + k) * 7 + 1)) << k;
    }
    if (&c == &cases[0]) {
      // The run goes on where it stopped.
      std::vector<uint8_t> next(512);
      EXPECT_EQ(host_sd_card()->read_block(next.data(), 512, kernel_clock_now_ns()), HostSdBlockOk);
      EXPECT_EQ(next[0], static_cast<uint8_t>(108 * 7 + 1));
    }
    if (&c == &cases[1]) {
      EXPECT_NE(cmd(13, uint32_t{rca} << 16).words[0] & 0x80000000, 0u);  // OUT_OF_RANGE
    }
  }
}
