// The serial control: exclusive ports, and the log that gives way to an
// owner and comes back when the port is released.
#include <gtest/gtest.h>

#include "hal_core_fixture.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_serial_control.h"
#include "log_line.h"

namespace {

using ::testing::ExitedWithCode;

// Checks who may use a serial port and where the log goes meanwhile. Apart from the misuse checks,
// a test runs its body in a kernel thread and then lets simulated time pass, so that bytes still
// in a FIFO reach the peer before its text is searched. The peer on USART6 is attached before each
// test at 230,400 baud and reads the log. Lines logged while the port is owned, or while the log
// has no port, must not turn up later either.
class SerialControlTest : public HalCoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, so the peer is attached to the chip in the state the fixture
    // gives it.
    HalCoreTest::SetUp();
    log_port.attach(HostSerialUsart6, host_serial_line_8n1(230'400));
  }
  // Runs `body`, then lets the wire carry out what the FIFOs still hold.
  void run_and_drain(std::function<void()> body) {
    run_thread(std::move(body));
    kernel_run_for(10);
  }
  // What the log port's far end has seen.
  static WirePeer log_port;
};
WirePeer SerialControlTest::log_port;

// Looks for a part of the text, so other log output before or after it does no harm.
bool on_wire(const WirePeer& peer, const std::string& text) { return peer.text().find(text) != std::string::npos; }

TEST_F(SerialControlTest, TheLogGoesOutOnItsPortAt230400Baud) {
  run_and_drain([] {
    kova_hal_serial_control_set_logging_config(KovaHalSerialIdUsart6, 230'400);
    KOVA_LOG_I("Test", "on the wire");
  });
  EXPECT_TRUE(on_wire(log_port, log_line('I', "Test", "on the wire\r\n"))) << log_port.text();
  // 160,000,000 / 230,400 = 694.4, rounded to 694.
  EXPECT_EQ(host_chip_read(&host_chip_usart6, HostUsartBrr), 694u);
  for (const auto& c : log_port.got) EXPECT_EQ(c.errors, 0);
}

TEST_F(SerialControlTest, AcquiringTheLogPortSilencesTheLogUntilItsRelease) {
  static KovaHalSerialHandle* handle;
  run_and_drain([] {
    kova_hal_serial_control_set_logging_config(KovaHalSerialIdUsart6, 230'400);
    handle = kova_hal_serial_control_acquire(KovaHalSerialIdUsart6);
    EXPECT_TRUE(kova_hal_serial_control_is_in_use(KovaHalSerialIdUsart6));
    // Dropped, not queued: the text must still be missing after the release below has brought the
    // log back.
    KOVA_LOG_I("Test", "while taken");
    kova_hal_serial_control_release(handle);
    EXPECT_FALSE(kova_hal_serial_control_is_in_use(KovaHalSerialIdUsart6));
    KOVA_LOG_I("Test", "given back");
  });
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->id, KovaHalSerialIdUsart6);
  EXPECT_FALSE(on_wire(log_port, "while taken"));
  EXPECT_TRUE(on_wire(log_port, "given back"));
  // The release set the port up again at the log's rate: 160,000,000 / 694 = 230,547.
  EXPECT_EQ(host_chip_serial_chip_baud_rate(HostSerialUsart6), 230'547u);
}

TEST_F(SerialControlTest, APortHasOneOwnerAtATime) {
  run_and_drain([] {
    KovaHalSerialHandle* first = kova_hal_serial_control_acquire(KovaHalSerialIdUsart1);
    EXPECT_NE(first, nullptr);
    // A taken port gives null at once; the caller does not wait for the owner.
    EXPECT_EQ(kova_hal_serial_control_acquire(KovaHalSerialIdUsart1), nullptr);
    kova_hal_serial_control_release(first);
    // The port has one fixed handle, so the next owner gets the same pointer.
    EXPECT_EQ(kova_hal_serial_control_acquire(KovaHalSerialIdUsart1), first);
  });
}

TEST_F(SerialControlTest, TheLogCanBeTurnedOffAndOnAgain) {
  run_and_drain([] {
    kova_hal_serial_control_set_logging_config(KovaHalSerialIdUsart6, 230'400);
    // The id past the last port means no log port. The rate passed with it is still a valid one.
    kova_hal_serial_control_set_logging_config(KovaHalSerialIdMax, 230'400);
    KOVA_LOG_I("Test", "silent");
    kova_hal_serial_control_set_logging_config(KovaHalSerialIdUsart6, 230'400);
    KOVA_LOG_I("Test", "heard");
  });
  EXPECT_FALSE(on_wire(log_port, "silent"));
  EXPECT_TRUE(on_wire(log_port, "heard"));
}

TEST_F(SerialControlTest, ALogPortInUseGetsTheLogOnlyWhenReleased) {
  static WirePeer port2;
  port2.attach(HostSerialUsart2, host_serial_line_8n1(115'200));
  run_and_drain([] {
    KovaHalSerialHandle* handle = kova_hal_serial_control_acquire(KovaHalSerialIdUsart2);
    // The port is owned, so the setting is only remembered here and takes effect at the release.
    kova_hal_serial_control_set_logging_config(KovaHalSerialIdUsart2, 115'200);
    KOVA_LOG_I("Test", "nowhere");
    kova_hal_serial_control_release(handle);
    KOVA_LOG_I("Test", "on usart2");
  });
  EXPECT_FALSE(on_wire(port2, "nowhere"));
  EXPECT_TRUE(on_wire(port2, log_line('I', "Test", "on usart2\r\n"))) << port2.text();
  // The test itself never initializes the port, so clean frames show that the release did it at
  // 115,200.
  for (const auto& c : port2.got) EXPECT_EQ(c.errors, 0);
}

TEST_F(SerialControlTest, MisuseIsRefused) {
  // Just outside 9,600 to 4,000,000, a narrower range than the 10 to 20,000,000 a port itself
  // accepts.
  for (uint32_t rate : {9'599u, 4'000'001u}) {
    EXPECT_EXIT((log_to_stderr(), kova_hal_serial_control_set_logging_config(KovaHalSerialIdUsart6, rate)),
                ExitedWithCode(86), "kova_check failed");
  }
  // The fixture has the control running already, so a second init is refused.
  EXPECT_EXIT((log_to_stderr(), kova_hal_serial_control_init()), ExitedWithCode(86), "kova_check failed");
  EXPECT_EXIT(
      {
        log_to_stderr();
        run_thread([] {
          KovaHalSerialHandle* handle = kova_hal_serial_control_acquire(KovaHalSerialIdUsart3);
          kova_hal_serial_control_release(handle);
          // The first release gave up ownership, so this one has nothing to release and trips the
          // assert.
          kova_hal_serial_control_release(handle);
        });
      },
      ExitedWithCode(86), "kova_assert failed");
}

}  // namespace
