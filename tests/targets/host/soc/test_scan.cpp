// The row scan block at its registers, with a recorder on SPI2's lines in
// place of the front matrix's row shift registers.
#include <array>
#include <cstdint>
#include <vector>

#include "chip_fixture.h"
#include "soc/host_chip_registers.h"
#include "soc/host_soc_tim.h"

namespace {

// What the recorder's callbacks leave behind for the tests to compare; the block reaches it
// through the context pointer given at attach.
struct Rows {
  std::vector<uint8_t> shifted;  // the bytes the processor wrote that left
  std::vector<uint8_t> table;    // the last table the list read
  uint64_t passes = 0;           // passes told, each call's count summed
  uint32_t total = 0;            // the block's own count at the last call
  int stops = 0;
  int catch_ups = 0;
};

Rows& rows_of(void* context) { return *static_cast<Rows*>(context); }

constexpr HostScanWireOps kRowRecorder{
    [](void* c) { ++rows_of(c).catch_ups; },
    [](void* c, uint8_t byte) { rows_of(c).shifted.push_back(byte); },
    [](void* c, const uint8_t* table, size_t size, uint64_t count, uint32_t passes) {
      // Copied during the call, so a test compares the bytes as they stood then. The count adds up
      // over calls, while the block's own total replaces the last one; the two must agree.
      rows_of(c).table.assign(table, table + size);
      rows_of(c).passes += count;
      rows_of(c).total = passes;
    },
    [](void* c) { ++rows_of(c).stops; },
    [](void*) {},
};

HostPeripheral* const kScan = &host_chip_front_scan;

// Lines of 1 us: 160 counts of the 160 MHz timer clock.
constexpr uint64_t kScanLineNs = 1000;

class ScanTest : public ChipTest {
 protected:
  // Leaves the timer stopped, so a test can finish its setup before CEN starts the first line. ARR
  // holds the last count, 159, for a line of 160.
  void attach() {
    configure();
    host_chip_scan_attach(&host_chip_front_scan, &kRowRecorder, &rows_);
    host_chip_write(kScan, HostScanPsc, 0);
    host_chip_write(kScan, HostScanArr, 159);
  }
  // The two configuration registers come before SPE, since an STM32 SPI locks them while it is
  // enabled.
  void spi_on() {
    host_chip_write(kScan, HostScanSpiCfg1, kScanSpiCfg1TxDmaEn | 7u);
    host_chip_write(kScan, HostScanSpiCfg2, kScanSpiCfg2Master | kScanSpiCfg2CommTransmit | kScanSpiCfg2Ssm);
    host_chip_write(kScan, HostScanSpiCr1, kScanSpiCr1Spe);
  }
  // The list over `table_`, its entry linked to itself.
  void list_on() {
    // Neighbouring entries differ, so a table read out of order or from the wrong start would not
    // compare equal.
    for (size_t i = 0; i < table_.size(); ++i) table_[i] = static_cast<uint8_t>(0x40 + i);
    host_chip_write(kScan, HostScanListCtr1, kDmaCtr1Sinc);
    host_chip_write(
        kScan, HostScanListCtr2,
        kHostDmaRequestSpi2Tx | kDmaCtr2Dreq | kScanListTrigLine << kScanListTrigSelShift | kScanListTrigPolRising);
    host_chip_write_address(kScan, HostScanListSrc, table_.data());
    host_chip_write(kScan, HostScanListLen, kHostScanLines);
    // Just the source address increments, so every byte of a pass goes to the same data register.
    host_chip_write_address(kScan, HostScanListDest, host_chip_register_address(kScan, HostScanSpiTxdr));
    // The node holds one word, the table's start. USA makes the link reload the source address
    // from it, which sends the next pass back to the first line.
    node_ = reinterpret_cast<uintptr_t>(table_.data());
    host_chip_write_address(kScan, HostScanListNode, &node_);
    host_chip_write(kScan, HostScanListLlr,
                    kDmaCllrUsa | (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&node_)) & kDmaCllrLaMask));
    host_chip_write(kScan, HostScanListCr, kScanListCrEn);
  }
  void TearDown() override {
    // The scan block is global and outlives the fixture, so it must let go of the recorder and of
    // rows_ before they are destroyed.
    host_chip_scan_attach(&host_chip_front_scan, nullptr, nullptr);
    ChipTest::TearDown();
  }
  Rows rows_;
  std::array<uint8_t, kHostScanLines> table_{};
  alignas(8) uintptr_t node_ = 0;
};

}  // namespace

TEST_F(ScanTest, TheListsPassesAreCountedWhenSomethingLooksWithoutAnEvent) {
  attach();
  spi_on();
  list_on();
  host_chip_set_bits(kScan, HostScanCr1, kScanCr1Cen);
  EXPECT_TRUE(host_chip_scan_running());
  // A pass ends with the trigger of its last line (an access spends 20 ns).
  kernel_clock_consume((2 * kHostScanLines + kHostScanLines - 1) * kScanLineNs - 100);
  EXPECT_EQ(host_chip_scan_passes_at(kernel_clock_now_ns()), 2u);
  EXPECT_EQ(rows_.passes, 0u);  // nothing looked yet
  kernel_clock_consume(200);
  // This status read is the look that brings the block up to date, and it hands over all three
  // passes.
  EXPECT_NE(host_chip_read(kScan, HostScanListSr) & kScanListSrTcF, 0u);
  EXPECT_EQ(rows_.passes, 3u);
  EXPECT_EQ(rows_.total, 3u);
  EXPECT_EQ(host_chip_scan_passes(), 3u);
  EXPECT_EQ(rows_.table, std::vector<uint8_t>(table_.begin(), table_.end()));
  EXPECT_GT(rows_.catch_ups, 0);
  EXPECT_EQ(host_chip_scan_wakes(), 0u);
}

TEST_F(ScanTest, APassWhoseInterruptIsOnIsAnEvent) {
  attach();
  spi_on();
  list_on();
  host_chip_set_bits(kScan, HostScanListCr, kScanListCrTcIe);
  host_chip_set_bits(kScan, HostScanCr1, kScanCr1Cen);
  // The first pass ended a line earlier and the second is far off, so exactly one wake is due. No
  // register is read before the recorder's count is checked.
  kernel_clock_consume(kHostScanLines * kScanLineNs);
  EXPECT_EQ(host_chip_scan_wakes(), 1u);
  EXPECT_EQ(rows_.passes, 1u);
}

TEST_F(ScanTest, TheCompareSetsItsFlagAtItsCountWhileItsInterruptIsOn) {
  attach();
  host_chip_write(kScan, HostScanCcr1, 80);  // half a line in
  host_chip_write(kScan, HostScanDier, kScanDierCc1Ie);
  host_chip_set_bits(kScan, HostScanCr1, kScanCr1Cen);
  // Count 80 at 160 MHz comes 500 ns in: the first look falls shortly after 400 ns, the second
  // after 600 ns.
  kernel_clock_consume(kScanLineNs / 2 - 100);
  EXPECT_EQ(host_chip_read(kScan, HostScanSr) & kScanSrCc1If, 0u);
  kernel_clock_consume(200);
  EXPECT_EQ(host_chip_scan_wakes(), 1u);
  EXPECT_NE(host_chip_read(kScan, HostScanSr) & kScanSrCc1If, 0u);
  // Timer status flags clear by writing 0, and the ones leave the other flags alone.
  host_chip_write(kScan, HostScanSr, ~kScanSrCc1If);
  EXPECT_EQ(host_chip_read(kScan, HostScanSr) & kScanSrCc1If, 0u);
}

TEST_F(ScanTest, SpiShiftsAWrittenByteOnlyWhileOnAndStoppingTheTimerTellsTheLines) {
  attach();
  // Written before SPE is set, this byte is dropped and must not turn up once the SPI is on.
  host_chip_write(kScan, HostScanSpiTxdr, 0x11);
  spi_on();
  host_chip_write(kScan, HostScanSpiTxdr, 0x22);
  EXPECT_EQ(rows_.shifted, std::vector<uint8_t>{0x22});
  host_chip_set_bits(kScan, HostScanCr1, kScanCr1Cen);
  EXPECT_EQ(rows_.stops, 0);
  host_chip_write(kScan, HostScanCr1, 0);
  EXPECT_EQ(rows_.stops, 1);
  EXPECT_FALSE(host_chip_scan_running());
}

TEST_F(ScanTest, TheLatchPinPulsesAsTim5sSecondChannelIsSet) {
  attach();
  host_chip_write(kScan, HostScanCcmr1, kScanOcPwm1 << kScanCcmrOc2mShift);
  host_chip_write(kScan, HostScanCcr2, 16);
  host_chip_write(kScan, HostScanCcer, kScanCcerCc2E);
  host_chip_write(kScan, HostScanBdtr, kScanBdtrMoe);
  EXPECT_EQ(host_chip_scan_latch().high_ps, 0u);  // not counting yet
  host_chip_set_bits(kScan, HostScanCr1, kScanCr1Cen);
  const HostScanPulse pulse = host_chip_scan_latch();
  EXPECT_EQ(pulse.period_ps, kScanLineNs * 1000);
  // PWM mode 1 is high while the count is below CCR2: 16 counts of 6.25 ns make 100 ns.
  EXPECT_EQ(pulse.high_ps, 100'000u);
}
