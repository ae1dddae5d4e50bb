// I2C1 as its users see it: a register device on the bus, the wire as a
// logic analyser shows it, results and deadlines in virtual time.
#include <vector>

#include "hal_fixture.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_i2c.h"
#include "soc/host_soc_i2c.h"
#include "text_count.h"

namespace {

// A device with 256 byte registers and an auto-incrementing pointer: the
// first byte written after a START selects the register.
struct RegisterDevice {
  uint8_t regs[256] = {};
  uint8_t pointer = 0;
  bool first = true;
  int nack_after = -1;  // refuse the n-th data byte of a write
  int written = 0;
};

const HostI2cDeviceOps kRegisterOps{
    [](void* c, bool) {
      auto* d = static_cast<RegisterDevice*>(c);
      d->first = true;
      d->written = 0;
      return true;
    },
    [](void* c, uint8_t byte) {
      auto* d = static_cast<RegisterDevice*>(c);
      if (d->written++ == d->nack_after) return false;
      if (d->first) {
        d->pointer = byte;
        d->first = false;
      } else {
        d->regs[d->pointer++] = byte;
      }
      return true;
    },
    [](void* c) {
      auto* d = static_cast<RegisterDevice*>(c);
      return d->regs[d->pointer++];
    },
    nullptr,
};

// A large memory read byte by byte from address 0.
struct Stream {
  uint32_t next = 0;
};
const HostI2cDeviceOps kStreamOps{
    [](void* c, bool) {
      static_cast<Stream*>(c)->next = 0;
      return true;
    },
    nullptr,
    [](void* c) { return static_cast<uint8_t>(static_cast<Stream*>(c)->next++ * 7); },
    nullptr,
};

constexpr uint8_t kCharger = 0xD6;  // 7-bit 0x6B
constexpr uint8_t kSensor = 0x52;   // 7-bit 0x29

class I2cTest : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    boot();
    host_chip_i2c_record_trace(&host_chip_i2c1, true);
    host_chip_i2c_attach(&host_chip_i2c1, 0x6B, false, &kRegisterOps, &charger_);
    run_thread([] { kova_hal_clock_init(); });
  }
  RegisterDevice charger_;
};

}  // namespace

TEST_F(I2cTest, WriteReg16SendsRegisterThenHighByteFirst) {
  bool ok = false;
  run_thread([&] {
    kova_hal_i2c_acquire(&kova_hal_i2c_handle_1);
    ok = kova_hal_i2c_write_reg_16(&kova_hal_i2c_handle_1, kCharger, 0x06, 0x1234, 10);
    kova_hal_i2c_release(&kova_hal_i2c_handle_1);
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "S 6B/W+ 06+ 12+ 34+ P");
  EXPECT_EQ(charger_.regs[0x06], 0x12);
  EXPECT_EQ(charger_.regs[0x07], 0x34);
}

// The record is the tests': a run that does not ask for it keeps nothing,
// however long it talks on the bus.
TEST_F(I2cTest, TheBusRecordsOnlyWhileAsked) {
  auto write = [this] {
    run_thread([] {
      kova_hal_i2c_acquire(&kova_hal_i2c_handle_1);
      EXPECT_TRUE(kova_hal_i2c_write_reg_8(&kova_hal_i2c_handle_1, kCharger, 0x01, 0x02, 10));
      kova_hal_i2c_release(&kova_hal_i2c_handle_1);
    });
  };
  host_chip_i2c_record_trace(&host_chip_i2c1, false);
  write();
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "");
  host_chip_i2c_record_trace(&host_chip_i2c1, true);
  write();
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "S 6B/W+ 01+ 02+ P");
  // The chip's reset stops it.
  boot();
  host_chip_i2c_attach(&host_chip_i2c1, 0x6B, false, &kRegisterOps, &charger_);
  run_thread([] { kova_hal_clock_init(); });
  write();
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "");
  EXPECT_EQ(charger_.regs[0x01], 0x02);
}

TEST_F(I2cTest, ReadRegisterIsAWriteThenARead) {
  charger_.regs[0x14] = 0xA5;
  uint8_t value = 0;
  run_thread([&] {
    kova_hal_i2c_acquire(&kova_hal_i2c_handle_1);
    EXPECT_TRUE(kova_hal_i2c_read_reg_8(&kova_hal_i2c_handle_1, kCharger, 0x14, &value, 10));
    kova_hal_i2c_release(&kova_hal_i2c_handle_1);
  });
  EXPECT_EQ(value, 0xA5);
  // A STOP between the two, not a repeated START; the master does not
  // acknowledge the last byte it reads.
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "S 6B/W+ 14+ P S 6B/R+ A5- P");
}

TEST_F(I2cTest, LongReadGoesInChunksOf255WithOneStart) {
  Stream stream;
  host_chip_i2c_attach(&host_chip_i2c1, 0x29, false, &kStreamOps, &stream);
  std::vector<uint8_t> data(600);
  bool ok = false;
  run_thread([&] {
    kova_hal_i2c_acquire(&kova_hal_i2c_handle_1);
    ok = kova_hal_i2c_rx_ext(&kova_hal_i2c_handle_1, kSensor, false, data.data(), data.size(), KovaHalI2cBeginStart,
                             KovaHalI2cEndStop, 100);
    kova_hal_i2c_release(&kova_hal_i2c_handle_1);
  });
  ASSERT_TRUE(ok);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i * 7)) << i;
  std::string trace = host_chip_i2c_trace(&host_chip_i2c1);
  EXPECT_EQ(count(trace, "S "), 1u);
  EXPECT_EQ(count(trace, " P"), 1u);
  // The master holds SCL low between the chunks: 255, 255, then 90 bytes.
  size_t first = trace.find(" ~ ");
  size_t second = trace.find(" ~ ", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(count(trace.substr(0, first), "+"), 1u + 255u);  // the address and 255 bytes
  EXPECT_EQ(count(trace.substr(first, second - first), "+"), 255u);
  std::string last = trace.substr(second);
  EXPECT_EQ(count(last, "+") + count(last, "-"), 90u);
  EXPECT_EQ(count(last, "-"), 1u);  // only the very last byte is not acknowledged
}

TEST_F(I2cTest, AbsentDeviceFailsWithinTheDeadlineAndTheBusStaysUsable) {
  bool absent = true;
  bool present = false;
  uint64_t spent_ns = 0;
  run_thread([&] {
    const uint8_t byte = 0;
    kova_hal_i2c_acquire(&kova_hal_i2c_handle_1);
    uint64_t start = kernel_clock_now_ns();
    absent = kova_hal_i2c_tx(&kova_hal_i2c_handle_1, 0x40, &byte, 1, 5);
    spent_ns = kernel_clock_now_ns() - start;
    kova_hal_i2c_release(&kova_hal_i2c_handle_1);
    kova_hal_i2c_acquire(&kova_hal_i2c_handle_1);
    present = kova_hal_i2c_write_reg_8(&kova_hal_i2c_handle_1, kCharger, 0x01, 0x02, 5);
    kova_hal_i2c_release(&kova_hal_i2c_handle_1);
  });
  EXPECT_FALSE(absent);
  EXPECT_LT(spent_ns, 5'000'000u);  // the NACK ends it, not the deadline
  EXPECT_TRUE(present);
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "S 20/W- P S 6B/W+ 01+ 02+ P");
}

TEST_F(I2cTest, RefusedDataByteIsAFailure) {
  // The STOP after a refused last byte looks like a clean end; the NACK
  // must still make the write fail.
  charger_.nack_after = 2;
  bool ok = true;
  run_thread([&] {
    kova_hal_i2c_acquire(&kova_hal_i2c_handle_1);
    ok = kova_hal_i2c_write_reg_16(&kova_hal_i2c_handle_1, kCharger, 0x06, 0x1234, 10);
    kova_hal_i2c_release(&kova_hal_i2c_handle_1);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "S 6B/W+ 06+ 12+ 34- P");
}

TEST_F(I2cTest, TrxWhoseWriteFailsDoesNotRead) {
  uint8_t reg = 0x10;
  uint8_t value = 0;
  bool ok = true;
  run_thread([&] {
    kova_hal_i2c_acquire(&kova_hal_i2c_handle_1);
    ok = kova_hal_i2c_trx(&kova_hal_i2c_handle_1, 0x40, &reg, 1, &value, 1, 5);
    kova_hal_i2c_release(&kova_hal_i2c_handle_1);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "S 20/W- P");
}

TEST_F(I2cTest, BusHeldByAnotherPartyTimesOutAtStart) {
  host_chip_i2c_hold_bus(&host_chip_i2c1, true);
  bool ok = true;
  uint64_t spent_ns = 0;
  run_thread([&] {
    kova_hal_i2c_acquire(&kova_hal_i2c_handle_1);
    uint64_t start = kernel_clock_now_ns();
    ok = kova_hal_i2c_write_reg_8(&kova_hal_i2c_handle_1, kCharger, 0x01, 0x02, 3);
    spent_ns = kernel_clock_now_ns() - start;
    kova_hal_i2c_release(&kova_hal_i2c_handle_1);
  });
  EXPECT_FALSE(ok);
  EXPECT_GE(spent_ns, 3'000'000u);
  EXPECT_LT(spent_ns, 3'100'000u);
  EXPECT_EQ(host_chip_i2c_trace(&host_chip_i2c1), "");
}

TEST_F(I2cTest, ReleasedBusLeavesPinsAnalogAndTheControllerInReset) {
  run_thread([&] {
    kova_hal_i2c_acquire(&kova_hal_i2c_handle_1);
    kova_hal_i2c_release(&kova_hal_i2c_handle_1);
  });
  uint32_t moder = host_chip_read(&host_chip_gpiob, HostGpioModer);
  EXPECT_EQ((moder >> 16) & 3, 3u);  // PB8 analog
  EXPECT_EQ((moder >> 18) & 3, 3u);  // PB9 analog
  EXPECT_NE(host_chip_read(&host_chip_rcc, HostRccApb1Rstr1) & (1u << 21), 0u);
  EXPECT_EQ(host_chip_read(&host_chip_rcc, HostRccApb1Enr1) & (1u << 21), 0u);
}

TEST_F(I2cTest, TransferWithoutTheBusCrashes) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] {
          const uint8_t byte = 0;
          kova_hal_i2c_tx(&kova_hal_i2c_handle_1, kCharger, &byte, 1, 10);
        });
      },
      ::testing::ExitedWithCode(86), "kova_check failed");
}
