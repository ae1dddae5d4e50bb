// SPI1 as the back display's driver uses it: a device selected by PA6 that
// sees the data/command level of PC4.
#include <algorithm>
#include <string>
#include <vector>

#include "hal_fixture.h"
#include "kova/core/kernel.h"
#include "kova/core/thread.h"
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
