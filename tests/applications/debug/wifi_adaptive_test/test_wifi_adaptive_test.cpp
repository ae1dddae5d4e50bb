// "WiFi Adaptive Test" in the whole firmware in virtual time, opened from
// Settings > Debug apps: with Wi-Fi down it only says so; with Wi-Fi up it
// shows both addresses and floods the measurement peer on 10.0.2.50 with
// 977-byte datagrams of the 0, 1, ... 254 pattern, none of which leaves the
// simulated network, until Back stops the worker; a device leased the .50
// address itself sends nothing and says why. Screens in golden/
// (TAVO_UPDATE_GOLDEN=1 writes them anew).
#include <gtest/gtest.h>

#include <string>

#include "board/coprocessor/host_coprocessor_wifi.h"
#include "debug_firmware.h"
#include "log_line.h"
#include "net/host_net_udp_sink.h"

using namespace debug_firmware;

namespace {

constexpr const char* kApp = "WiFi Adaptive Test";
const std::string kStarted = log_line('I', "WifiAdaptiveTest", "Worker started\r\n");
const std::string kStopped = log_line('I', "WifiAdaptiveTest", "Worker stopped\r\n");
const std::string kOwnAddress =
    log_line('W', "WifiAdaptiveTest", "Target address is the device's own, nothing sent\r\n");

class WifiAdaptiveTest : public DebugFirmwareTest {
 protected:
  // Back, the worker's end and the application's.
  static void leave(bool worker) {
    const size_t from = firmware_log().size();
    click(HostCoprocessorButtonBack, 0);
    if (worker) {
      EXPECT_NE(firmware_wait_logged(kStopped, 3000, from), std::string::npos);
    }
    EXPECT_TRUE(ended(from));
  }
};

TEST_F(WifiAdaptiveTest, WithWifiDownItOnlyAsksForAConnectionAndBackLeaves) {
  run([] {
    open_debug_app(kApp);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(firmware_run_until_screens_still(500, 5000));
    expect_text_golden("wifi-adaptive-down", firmware_back_text());
    leave(false);
    EXPECT_FALSE(firmware_logged(kStarted));
    EXPECT_EQ(host_net_udp_sink_read().datagrams, 0u);
  });
}

TEST_F(WifiAdaptiveTest, FloodsThePeerWithPatternedDatagramsUntilBack) {
  join_at_boot();
  if (HasFatalFailure()) return;
  run([] {
    const size_t at = open_debug_app(kApp);
    if (HasFatalFailure()) return;
    ASSERT_NE(firmware_wait_logged(kStarted, 3000, at), std::string::npos);
    ASSERT_TRUE(firmware_run_until_screens_still(500, 5000));
    expect_text_golden("wifi-adaptive-addresses", firmware_back_text());

    // Back to back, as fast as the link takes them: about one a
    // millisecond of device time.
    const HostNetUdpSinkCounts before = host_net_udp_sink_read();
    kernel_run_for(1000);
    const HostNetUdpSinkCounts sent = host_net_udp_sink_read();
    const uint64_t in_a_second = sent.datagrams - before.datagrams;
    EXPECT_GT(in_a_second, 900u);
    EXPECT_EQ(sent.last_size, 977u);
    EXPECT_EQ(sent.bytes, sent.datagrams * 977);
    EXPECT_EQ(sent.patterned, sent.datagrams);
    EXPECT_EQ(sent.dropped, 0u);
    EXPECT_GE(sent.arp_replies, 1u);

    leave(true);
    const uint64_t stopped = host_net_udp_sink_read().datagrams;
    kernel_run_for(1000);
    EXPECT_EQ(host_net_udp_sink_read().datagrams, stopped) << "datagrams after the worker stopped";
    // Nothing for the peer went out through slirp to this computer's network.
    EXPECT_EQ(host_coprocessor_wifi_state().peer_packets_to_host, 0u);
  });
}

TEST_F(WifiAdaptiveTest, ADeviceHoldingTheTargetAddressSendsNothingAndSaysWhy) {
  join_at_boot();
  if (HasFatalFailure()) return;
  run(
      [] {
        const size_t at = open_debug_app(kApp);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(firmware_logged(log_line('I', "WifiSrv", "IP: 10.0.2.50\r\n")));
        EXPECT_NE(firmware_wait_logged(kOwnAddress, 3000, at), std::string::npos);
        kernel_run_for(1000);
        ASSERT_TRUE(firmware_run_until_screens_still(500, 5000));
        expect_text_golden("wifi-adaptive-own-address", firmware_back_text());
        EXPECT_FALSE(firmware_logged(kStarted, at));
        leave(false);
        EXPECT_EQ(host_net_udp_sink_read().datagrams, 0u);
        EXPECT_EQ(host_coprocessor_wifi_state().peer_packets_to_host, 0u);
      },
      [] {
        HostCoprocessorWifiConfig wifi = host_coprocessor_wifi_default_config();
        wifi.device_address = "10.0.2.50";
        host_coprocessor_wifi_configure(wifi);
      });
}

}  // namespace
