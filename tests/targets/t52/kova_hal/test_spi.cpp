// SPI1 as the back display's driver uses it: a device selected by PA6 that
// sees the data/command level of PC4.
#include <algorithm>
#include <string>
#include <vector>

#include "hal_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_resources.h"
#include "kova_hal/kova_hal_spi.h"
#include "soc/host_soc_spi.h"

namespace {

struct Display {
  std::string events;  // "[" selected, "]" released, "c12" command byte, "d34" data byte
};

std::string hex(char kind, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%c%02x", kind, value);
  return text;
}

const HostSpiDeviceOps kDisplayOps{
    [](void* c, bool selected) { static_cast<Display*>(c)->events += selected ? "[" : "]"; },
    [](void* c, uint16_t value, bool data) { static_cast<Display*>(c)->events += hex(data ? 'd' : 'c', value); },
    nullptr,
};

// A device that takes the rest of a run together: "(" a run ")".
const HostSpiDeviceOps kRunOps{
    kDisplayOps.select,
    kDisplayOps.frame,
    [](void* c, const uint16_t* values, size_t count) {
      std::string& events = static_cast<Display*>(c)->events;
      events += "(";
      for (size_t i = 0; i < count; ++i) events += hex('r', values[i]);
      events += ")";
    },
};

class SpiTest : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    boot();
    kova_hal_gpio_init_simple(&gpio_back_display_dc, GpioModeOutputPushPull);
    HostSpiDevice device{host_pin('A', 6), host_pin('C', 4), 3, 8, false};
    host_chip_spi_attach(&host_chip_spi1, &device, &kDisplayOps, &display_);
  }
  Display display_;
};

}  // namespace

TEST_F(SpiTest, BytesReachTheSelectedDeviceWithTheirDataCommandLevel) {
  run_thread([] {
    KovaHalSpiBusHandle* h = &kova_hal_spi_bus_handle_back_display;
    kova_hal_spi_acquire(h);
    kova_hal_gpio_write(&gpio_back_display_dc, false);
    const uint8_t command[] = {0xAF};
    EXPECT_TRUE(kova_hal_spi_bus_tx(h, command, sizeof command, 0));
    kova_hal_gpio_write(&gpio_back_display_dc, true);
    const uint8_t data[] = {0x12, 0x34};
    EXPECT_TRUE(kova_hal_spi_bus_tx(h, data, sizeof data, 0));
    kova_hal_spi_release(h);
  });
  EXPECT_EQ(display_.events, "[cafd12d34]");
}

// A run's first data byte comes at its time, the rest in runs, all before
// the bus tells the device what came after them; a run longer than the
// bus's buffer too.
TEST_F(SpiTest, ADeviceTakingRunsHearsEveryByteOnceInOrder) {
  Display runs;
  HostSpiDevice device{host_pin('A', 6), host_pin('C', 4), 3, 8, false};
  host_chip_spi_attach(&host_chip_spi1, &device, &kRunOps, &runs);
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  run_thread([&] {
    KovaHalSpiBusHandle* h = &kova_hal_spi_bus_handle_back_display;
    kova_hal_spi_acquire(h);
    const uint8_t on[] = {0xAF}, window[] = {0x2C}, more[] = {0x11, 0x22};
    kova_hal_gpio_write(&gpio_back_display_dc, false);
    EXPECT_TRUE(kova_hal_spi_bus_tx(h, on, sizeof on, 0));
    kova_hal_gpio_write(&gpio_back_display_dc, true);
    EXPECT_TRUE(kova_hal_spi_bus_tx(h, data.data(), data.size(), 0));
    kova_hal_gpio_write(&gpio_back_display_dc, false);
    EXPECT_TRUE(kova_hal_spi_bus_tx(h, window, sizeof window, 0));
    kova_hal_gpio_write(&gpio_back_display_dc, true);
    EXPECT_TRUE(kova_hal_spi_bus_tx(h, more, sizeof more, 0));
    kova_hal_spi_release(h);
  });
  const std::string head = "[caf" + hex('d', data[0]);
  const std::string tail = "c2c" + hex('d', 0x11) + "(" + hex('r', 0x22) + ")]";
  const std::string& events = runs.events;
  ASSERT_GT(events.size(), head.size() + tail.size());
  EXPECT_EQ(events.substr(0, head.size()), head);
  EXPECT_EQ(events.substr(events.size() - tail.size()), tail);
  std::string rest = events.substr(head.size(), events.size() - head.size() - tail.size());
  EXPECT_EQ(rest.front(), '(');
  EXPECT_EQ(rest.back(), ')');
  EXPECT_EQ(rest.find("()"), std::string::npos);
  std::erase(rest, '(');
  std::erase(rest, ')');
  std::string expected;
  for (size_t i = 1; i < data.size(); ++i) expected += hex('r', data[i]);
  EXPECT_EQ(rest, expected);
}

// The firmware polls the controller byte by byte; the bytes leave at the
// bus clock's pace, whatever the polling costs.
TEST_F(SpiTest, APolledTransferTakesItsBytesTimesTheByteTime) {
  constexpr size_t kBytes = 200;
  uint64_t spent_ns = 0, byte_ns = 0;
  run_thread([&] {
    KovaHalSpiBusHandle* h = &kova_hal_spi_bus_handle_back_display;
    kova_hal_spi_acquire(h);
    kova_hal_gpio_write(&gpio_back_display_dc, true);
    const uint32_t cfg1 = host_chip_read(&host_chip_spi1, HostSpiCfg1);
    const uint64_t divider = 2ull << ((cfg1 & kSpiCfg1MbrMask) >> kSpiCfg1MbrShift);
    byte_ns = ((cfg1 & kSpiCfg1DsizeMask) + 1) * divider * 1000 / 160;
    const std::vector<uint8_t> bytes(kBytes, 0xA5);
    const uint64_t start = kernel_clock_now_ns();
    EXPECT_TRUE(kova_hal_spi_bus_tx(h, bytes.data(), bytes.size(), 0));
    spent_ns = kernel_clock_now_ns() - start;
    kova_hal_spi_release(h);
  });
  ASSERT_GT(byte_ns, 0u);
  EXPECT_GE(spent_ns, kBytes * byte_ns);
  // At most a few polls of the status and the clock past the last byte.
  EXPECT_LT(spent_ns, kBytes * byte_ns + 2'000);
  EXPECT_EQ(std::count(display_.events.begin(), display_.events.end(), 'd'), static_cast<long>(kBytes));
}

TEST_F(SpiTest, ChipSelectIsLowExactlyWhileTheBusIsHeld) {
  bool during = true;
  run_thread([&] {
    EXPECT_TRUE(host_chip_pin_level(host_pin('A', 6)));
    kova_hal_spi_acquire(&kova_hal_spi_bus_handle_back_display);
    during = host_chip_pin_level(host_pin('A', 6));
    kova_hal_spi_release(&kova_hal_spi_bus_handle_back_display);
    EXPECT_TRUE(host_chip_pin_level(host_pin('A', 6)));
  });
  EXPECT_FALSE(during);
  EXPECT_EQ(display_.events, "[]");
}

TEST_F(SpiTest, SecondUserWaitsUntilTheFirstReleases) {
  static std::vector<std::string> order;
  order.clear();
  KovaThread* other = kova_thread_alloc_ex(
      "other", 4096,
      [](void*) -> int32_t {
        kova_hal_spi_acquire(&kova_hal_spi_bus_handle_back_display);
        order.push_back("other acquired");
        kova_hal_spi_release(&kova_hal_spi_bus_handle_back_display);
        return 0;
      },
      nullptr);
  run_thread([&] {
    kova_hal_spi_acquire(&kova_hal_spi_bus_handle_back_display);
    kova_thread_start(other);
    kova_delay_ms(50);
    order.push_back("first releases");
    kova_hal_spi_release(&kova_hal_spi_bus_handle_back_display);
    kova_thread_join(other);
  });
  kova_thread_free(other);
  EXPECT_EQ(order, (std::vector<std::string>{"first releases", "other acquired"}));
}

TEST_F(SpiTest, EmptyTransferCrashes) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] {
          const uint8_t byte = 0;
          kova_hal_spi_acquire(&kova_hal_spi_bus_handle_back_display);
          kova_hal_spi_bus_tx(&kova_hal_spi_bus_handle_back_display, &byte, 0, 0);
        });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}

TEST_F(SpiTest, TransferToAStoppedControllerFailsInsteadOfHanging) {
  bool ok = true;
  uint64_t spent_ns = 0;
  std::vector<uint8_t> bytes(64, 0x5A);
  run_thread([&] {
    KovaHalSpiBusHandle* h = &kova_hal_spi_bus_handle_back_display;
    kova_hal_spi_acquire(h);
    // The controller stops under the transfer: no room in its FIFO ever again.
    host_chip_clear_bits(&host_chip_spi1, HostSpiCr1, kSpiCr1Spe);
    uint64_t start = kernel_clock_now_ns();
    ok = kova_hal_spi_bus_tx(h, bytes.data(), bytes.size(), 20);
    spent_ns = kernel_clock_now_ns() - start;
    kova_hal_spi_release(h);
  });
  EXPECT_FALSE(ok);
  EXPECT_GE(spent_ns, 20'000'000u);
  EXPECT_LT(spent_ns, 21'000'000u);
  // A time-out of 0 still has its bound.
  run_thread(
      [&] {
        KovaHalSpiBusHandle* h = &kova_hal_spi_bus_handle_back_display;
        kova_hal_spi_acquire(h);
        host_chip_clear_bits(&host_chip_spi1, HostSpiCr1, kSpiCr1Spe);
        ok = kova_hal_spi_bus_tx(h, bytes.data(), 1, 0);
        kova_hal_spi_release(h);
      },
      5'000);
  EXPECT_FALSE(ok);
}

namespace {

// What one polled transmission showed: each thing the device heard with its
// device time from the start, the clock entry's time, the clock at the end,
// the bytes written, the accesses and the frames counted.
struct PolledRecord {
  std::string heard;
  uint64_t end_ns = 0;
  size_t written = 0;
  uint64_t accesses = 0;
  uint64_t frames = 0;
  bool operator==(const PolledRecord&) const = default;
};

struct PolledCase {
  const char* name;
  uint32_t divider_field;  // CFG1's MBR: the baud divider 2 << it
  size_t bytes;
  size_t ahead;  // bytes written to TXDR just before: 16 fills the FIFO
  uint32_t deadline_us;
  bool stopped;       // the controller disabled first
  uint64_t entry_ns;  // a clock entry this far into the run (0: none)
};

uint64_t g_polled_start = 0;

// "@time" and what came then; runs told at one time as one (where the bus's
// ring of frames wraps is not the device's business).
void heard(void* c, const std::string& what) {
  std::string& log = *static_cast<std::string*>(c);
  const std::string at = "@" + std::to_string(kernel_clock_now_ns() - g_polled_start);
  const size_t last = log.rfind('@');
  if (what.front() == '(' && !log.empty() && log.back() == ')' && log.compare(last, at.size() + 1, at + "(") == 0) {
    log.pop_back();
    log += what.substr(1);
    return;
  }
  log += at + what;
}

const HostSpiDeviceOps kTimedRunOps{
    [](void* c, bool selected) { heard(c, selected ? "[" : "]"); },
    [](void* c, uint16_t value, bool data) { heard(c, hex(data ? 'd' : 'c', value)); },
    [](void* c, const uint16_t* values, size_t count) {
      std::string run = "(";
      for (size_t i = 0; i < count; ++i) run += hex('r', values[i]);
      heard(c, run + ")");
    },
};

// The loop the bus call stands for, access by access.
size_t polled_loop(const uint8_t* bytes, size_t count, HostCycleDeadline deadline) {
  for (size_t i = 0; i < count; ++i) {
    while (!(host_chip_read(&host_chip_spi1, HostSpiSr) & kSpiSrTxp)) {
      if (host_chip_cycle_counter() - deadline.start >= deadline.length) return i;
    }
    host_chip_write(&host_chip_spi1, HostSpiTxdr, bytes[i]);
  }
  return count;
}

class SpiPolledTest : public HalTest {
 protected:
  PolledRecord transmit(const PolledCase& c, bool burst) {
    boot();
    kova_hal_gpio_init_simple(&gpio_back_display_dc, GpioModeOutputPushPull);
    PolledRecord record;
    HostSpiDevice device{host_pin('A', 6), host_pin('C', 4), 3, 8, false};
    host_chip_spi_attach(&host_chip_spi1, &device, &kTimedRunOps, &record.heard);
    std::vector<uint8_t> bytes(c.bytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    run_thread([&] {
      g_polled_start = kernel_clock_now_ns();
      KovaHalSpiBusHandle* h = &kova_hal_spi_bus_handle_back_display;
      kova_hal_spi_acquire(h);
      kova_hal_gpio_write(&gpio_back_display_dc, true);
      HostPeripheral* spi = &host_chip_spi1;
      host_chip_clear_bits(spi, HostSpiCr1, kSpiCr1Spe);
      host_chip_modify(spi, HostSpiCfg1, kSpiCfg1MbrMask, c.divider_field << kSpiCfg1MbrShift);
      host_chip_set_bits(spi, HostSpiCr1, kSpiCr1Spe | kSpiCr1CStart);
      const uint8_t first[] = {0x5A};  // the run's first frame
      EXPECT_TRUE(kova_hal_spi_bus_tx(h, first, sizeof first, 0));
      for (size_t i = 0; i < c.ahead; ++i) host_chip_write(spi, HostSpiTxdr, 0x33);
      if (c.stopped) host_chip_clear_bits(spi, HostSpiCr1, kSpiCr1Spe);
      const uint64_t start = kernel_clock_now_ns();
      if (c.entry_ns != 0) {
        kernel_clock_schedule(
            start + c.entry_ns, [](void* r) { heard(r, "E"); }, &record.heard);
      }
      const uint64_t accesses = host_chip_access_count();
      const uint64_t frames = host_chip_spi_frames(spi);
      const KovaHalCortexTimer timer = kova_hal_cortex_timer_get(c.deadline_us);
      const HostCycleDeadline deadline{timer.start, timer.value};
      record.written =
          burst ? host_chip_write_polled(spi, HostSpiSr, kSpiSrTxp, HostSpiTxdr, bytes.data(), bytes.size(), deadline)
                : polled_loop(bytes.data(), bytes.size(), deadline);
      record.end_ns = kernel_clock_now_ns() - start;
      record.accesses = host_chip_access_count() - accesses;
      kova_hal_spi_bus_end_txrx(h);
      kova_hal_spi_release(h);
      record.frames = host_chip_spi_frames(spi) - frames;
    });
    return record;
  }
};

}  // namespace

// The bus call and the loop it stands for, on the same model from the same
// start: the same frames heard at the same times, the same clock, the same
// result and the same accesses.
TEST_F(SpiPolledTest, APolledRunInOneCallMatchesItsLoopAccessByAccess) {
  static constexpr PolledCase kCases[] = {
      {"fifo empty, fast baud", 0, 3000, 0, 100'000, false, 0},
      {"fifo full", 0, 500, 16, 100'000, false, 0},
      {"middling baud", 3, 400, 0, 100'000, false, 0},
      {"slow baud", 7, 120, 0, 100'000, false, 0},
      {"clock entry mid-run", 0, 2000, 0, 100'000, false, 37'010},
      {"deadline mid-run", 7, 100, 0, 200, false, 0},
      {"controller stopped", 0, 64, 0, 2'000, true, 0},
  };
  for (const PolledCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const PolledRecord loop = transmit(c, false);
    const PolledRecord burst = transmit(c, true);
    EXPECT_EQ(burst.heard, loop.heard);
    EXPECT_EQ(burst.end_ns, loop.end_ns);
    EXPECT_EQ(burst.written, loop.written);
    EXPECT_EQ(burst.accesses, loop.accesses);
    EXPECT_EQ(burst.frames, loop.frames);
    EXPECT_EQ(burst.written == c.bytes, !c.stopped && c.deadline_us > 1000) << burst.written;
    if (c.entry_ns != 0) {
      EXPECT_NE(burst.heard.find("E"), std::string::npos);
    }
  }
}
