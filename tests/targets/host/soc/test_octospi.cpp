// OCTOSPI1 at its registers, with a recorder on its lines in place of the
// front matrix's column drivers.
#include <cstdint>
#include <vector>

#include "chip_fixture.h"
#include "soc/host_soc_octospi.h"

namespace {

struct Lines {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> left_at_ns;  // each call's moment
  std::vector<uint64_t> streams_at_ns;
  int idles = 0;
  int stops = 0;
};

Lines& of(void* context) { return *static_cast<Lines*>(context); }

constexpr HostOspiWireOps kRecorder{
    [](void* c, uint64_t at) { of(c).streams_at_ns.push_back(at); },
    [](void* c, const uint8_t* p, size_t n, uint64_t at) {
      of(c).bytes.insert(of(c).bytes.end(), p, p + n);
      of(c).left_at_ns.push_back(at);
    },
    [](void*) { return false; },
    [](void* c) { ++of(c).idles; },
    [](void* c) { ++of(c).stops; },
    [](void*) {},
};

class OctospiTest : public ChipTest {
 protected:
  void attach() {
    configure();
    host_chip_octospi_attach(&host_chip_octospi1, &kRecorder, &lines_);
    spend_us(10);  // the lines have been idle a while
  }
  static uint32_t sr() { return host_chip_read(&host_chip_octospi1, HostOspiSr); }
  Lines lines_;
};

}  // namespace

// Four DCLK cycles a byte at the kernel clock (160 MHz) over DCR2's
// prescaler: a FIFO's 32 bytes take 32 x 4 x 2 cycles at prescaler 1.
TEST_F(OctospiTest, BytesLeaveAtTheLinesRateAndTheLinesFallIdleAfterThem) {
  attach();
  host_chip_write(&host_chip_octospi1, HostOspiDcr2, 1);
  host_chip_write(&host_chip_octospi1, HostOspiCr, kOspiCrEn);
  const uint64_t start = kernel_clock_now_ns();
  for (uint8_t b : {0x12, 0x34, 0x56}) host_chip_write(&host_chip_octospi1, HostOspiDr, b);
  EXPECT_EQ(sr() & kOspiSrBusy, kOspiSrBusy);
  EXPECT_TRUE(lines_.bytes.empty());
  ASSERT_EQ(lines_.streams_at_ns.size(), 1u);
  EXPECT_GE(lines_.streams_at_ns[0], start);
  // The FIFO empties 1.6 us after the first byte came.
  kernel_clock_consume(1400);
  EXPECT_EQ(sr() & kOspiSrBusy, kOspiSrBusy);
  EXPECT_TRUE(lines_.bytes.empty());
  kernel_clock_consume(600);
  EXPECT_EQ(sr() & kOspiSrBusy, 0u);
  EXPECT_EQ(lines_.bytes, (std::vector<uint8_t>{0x12, 0x34, 0x56}));
  ASSERT_FALSE(lines_.left_at_ns.empty());
  EXPECT_GE(lines_.left_at_ns.back(), lines_.streams_at_ns[0] + 32 * 4 * 2 * 1'000'000'000ull / 160'000'000);
  EXPECT_EQ(lines_.idles, 1);
  EXPECT_EQ(host_chip_octospi_wakes(), 1u);
}

TEST_F(OctospiTest, ADisabledOrStalledPeripheralTakesNoByte) {
  attach();
  host_chip_write(&host_chip_octospi1, HostOspiDr, 0x55);  // not enabled yet
  host_chip_write(&host_chip_octospi1, HostOspiCr, kOspiCrEn);
  host_chip_octospi_set_stalled(true);
  host_chip_write(&host_chip_octospi1, HostOspiDr, 0x66);
  spend_us(5);
  EXPECT_EQ(sr(), 0u);
  EXPECT_TRUE(lines_.bytes.empty());
  EXPECT_TRUE(lines_.streams_at_ns.empty());
}

TEST_F(OctospiTest, TurningItOffBreaksTheStreamOff) {
  attach();
  host_chip_write(&host_chip_octospi1, HostOspiCr, kOspiCrEn);
  host_chip_write(&host_chip_octospi1, HostOspiDr, 0x77);
  host_chip_write(&host_chip_octospi1, HostOspiCr, 0);
  EXPECT_EQ(lines_.stops, 1);
  spend_us(5);
  EXPECT_EQ(lines_.idles, 1);  // the drain under way ends with the lines idle
}
