// The Wi-Fi service against the simulated co-processor over the device's
// own link: scans, joins (and a wrong passphrase), leaving and joining
// again, the settings file it keeps, the start with saved settings, broken
// responses, and the bounds on the DHCP wait and on the interface's output.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "device_peer.h"
#include "host_peer.h"
#include "kova/core/kernel.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "soc/host_soc_usart.h"
#include "wifi/wifi_i.h"
#include "wifi/wifi_net.h"
#include "wifi_fixture.h"

namespace {

TEST_F(WifiTest, StartWithoutSettingsSavesTheDefaultsAndJoinsNothing) {
  boot_wifi();
  EXPECT_NE(log().find("Failed to load settings, using defaults"), std::string::npos) << log();
  EXPECT_NE(log().find("No SSID specified"), std::string::npos);
  EXPECT_FALSE(host_coprocessor_wifi_state().joined);
  WifiSettings settings, defaults;
  wifi_settings_init_defaults(&settings);
  wifi_settings_init_defaults(&defaults);
  ASSERT_TRUE(wifi_settings_parse(read_settings().c_str(), &settings)) << read_settings();
  EXPECT_EQ(memcmp(&settings, &defaults, sizeof settings), 0);
}

TEST_F(WifiTest, ScanJoinWrongPassphraseLeaveAndJoinAgain) {
  boot_wifi();
  with_wifi([this](Wifi* wifi) {
    WifiScanResult results[WIFI_SCAN_RESULTS_MAX];
    uint8_t count = 0;
    ASSERT_EQ(wifi_scan(wifi, results, &count, WIFI_SCAN_RESULTS_MAX), WifiStatusOk);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(results[0].ssid, "Tavobar Sim");
    EXPECT_EQ(results[0].security_mode, WifiSecurityModeWpa2);
    EXPECT_EQ(static_cast<int8_t>(results[0].rssi), -42);
    EXPECT_STREQ(results[1].ssid, "Cafe");
    EXPECT_EQ(results[1].security_mode, WifiSecurityModeOpen);

    ASSERT_EQ(wifi_scan(wifi, results, &count, 2), WifiStatusOk);
    EXPECT_EQ(count, 2);

    const std::string before = settings_file();
    WifiCredentials wrong = credentials("Tavobar Sim", "guessed-wrong", WifiSecurityModeWpa2);
    WifiIpConfig ip = dhcp();
    EXPECT_EQ(wifi_connect(wifi, &wrong, &ip), WifiStatusError);
    WifiCredentials unknown = credentials("Nowhere", "", WifiSecurityModeOpen);
    EXPECT_EQ(wifi_connect(wifi, &unknown, &ip), WifiStatusAccessPointNotFound);
    EXPECT_EQ(settings_file(), before) << "a failed join changes nothing";

    WifiCredentials right = credentials("Tavobar Sim", "tavobar-sim", WifiSecurityModeWpa2);
    ASSERT_EQ(wifi_connect(wifi, &right, &ip), WifiStatusOk);
    WifiInfo info{};
    ASSERT_EQ(wifi_get_info(wifi, &info), WifiStatusOk);
    EXPECT_EQ(info.state, WifiStateUp);
    EXPECT_STREQ(info.ssid, "Tavobar Sim");
    EXPECT_EQ(address_of(info), kHostCoprocessorWifiDeviceAddress) << "slirp's DHCP lease";
    EXPECT_EQ(info.ip_config.mgmt, WifiIpManagementDynamic);
    WifiSettings saved;
    wifi_settings_init_defaults(&saved);
    ASSERT_TRUE(wifi_settings_parse(settings_file().c_str(), &saved));
    EXPECT_STREQ(saved.credentials.ssid, "Tavobar Sim");
    EXPECT_EQ(saved.ip_config.mgmt, WifiIpManagementDynamic);

    ASSERT_EQ(wifi_disconnect(wifi), WifiStatusOk);
    EXPECT_FALSE(host_coprocessor_wifi_state().joined);
    ASSERT_TRUE(wifi_settings_parse(settings_file().c_str(), &saved));
    EXPECT_EQ(saved.credentials.ssid[0], '\0') << "no rejoin at the next start";
    ASSERT_EQ(wifi_get_info(wifi, &info), WifiStatusOk);
    EXPECT_EQ(info.state, WifiStateDown);

    ASSERT_EQ(wifi_connect(wifi, &right, &ip), WifiStatusOk);
    ASSERT_EQ(wifi_get_info(wifi, &info), WifiStatusOk);
    EXPECT_EQ(address_of(info), kHostCoprocessorWifiDeviceAddress);
    EXPECT_EQ(host_coprocessor_wifi_state().joins, 2u);
    EXPECT_EQ(host_coprocessor_wifi_state().failed_joins, 2u);
  });
  // The passphrase is in the settings file, never in the log.
  EXPECT_EQ(log().find("tavobar-sim"), std::string::npos) << log();
  EXPECT_EQ(log().find("guessed-wrong"), std::string::npos);
}

TEST_F(WifiTest, JoiningAgainWithTheSameSettingsDoesNotRewriteTheFile) {
  save_settings(kSettingsJoined);
  boot_wifi();
  with_wifi([this](Wifi* wifi) {
    // A file the service did not write: unchanged settings leave it so.
    WifiCredentials right = credentials("Tavobar Sim", "tavobar-sim", WifiSecurityModeWpa2);
    WifiIpConfig ip = dhcp();
    ASSERT_EQ(wifi_connect(wifi, &right, &ip), WifiStatusOk);
    EXPECT_EQ(settings_file(), kSettingsJoined);
  });
}

TEST_F(WifiTest, StartWithSavedSettingsJoinsAndLogsTheAddress) {
  save_settings(kSettingsJoined);
  boot_wifi();
  EXPECT_NE(log().find("Connecting to \"Tavobar Sim\""), std::string::npos) << log();
  EXPECT_NE(log().find("Connected to \"Tavobar Sim\""), std::string::npos);
  EXPECT_NE(log().find("IP: 10.0.2.15"), std::string::npos);
  EXPECT_EQ(log().find("tavobar-sim"), std::string::npos) << "the passphrase never reaches the log";
  EXPECT_TRUE(host_coprocessor_wifi_state().joined);
  with_wifi([](Wifi* wifi) {
    LOCK_TCPIP_CORE();
    // The default route goes through "WL", with the co-processor's address.
    EXPECT_EQ(netif_default, &wifi->netif);
    EXPECT_EQ(std::string(wifi->netif.name, 2), "WL");
    EXPECT_EQ(wifi->netif.mtu, WIFI_NET_MTU);
    const uint8_t mac[6] = {0x02, 0x91, 0x70, 0x00, 0x00, 0x01};
    EXPECT_EQ(memcmp(wifi->netif.hwaddr, mac, 6), 0);
    EXPECT_EQ(ip4_addr_get_u32(netif_ip4_gw(&wifi->netif)), PP_HTONL(LWIP_MAKEU32(10, 0, 2, 2)));
    UNLOCK_TCPIP_CORE();
  });
}

TEST_F(WifiTest, StaticAddressIsSetWithoutDhcp) {
  save_settings(
      "{\"version\":0,\"credentials\":{\"ssid\":\"Cafe\",\"security\":\"open\"},"
      "\"ip\":{\"type\":\"v4\",\"mgmt\":\"static\",\"settings\":{\"address\":\"10.0.2.77\","
      "\"netmask\":\"255.255.255.0\",\"gateway\":\"10.0.2.2\"}}}");
  boot_wifi();
  EXPECT_NE(log().find("IP: 10.0.2.77"), std::string::npos) << log();
  EXPECT_EQ(log().find("Waiting for IP configuration"), std::string::npos);
}

TEST_F(WifiTest, DhcpWaitIsBoundedWhenTheNetworkHasNoServer) {
  HostCoprocessorWifiConfig config = host_coprocessor_wifi_default_config();
  config.dhcp = false;
  boot_wifi(config);
  with_wifi(
      [](Wifi* wifi) {
        WifiCredentials c = credentials("Cafe", "", WifiSecurityModeOpen);
        WifiIpConfig ip = dhcp();
        const uint32_t start = kova_get_tick();
        EXPECT_EQ(wifi_connect(wifi, &c, &ip), WifiStatusError);
        const uint32_t waited = kova_get_tick() - start;
        EXPECT_GE(waited, WIFI_NET_DHCP_TIMEOUT_MS);
        EXPECT_LE(waited, WIFI_NET_DHCP_TIMEOUT_MS + 2 * WIFI_NET_DHCP_POLL_MS);
        // The service takes calls again.
        WifiInfo info{};
        EXPECT_EQ(wifi_get_info(wifi, &info), WifiStatusOk);
      },
      200'000);
  EXPECT_NE(log().find("No address from DHCP within 30000 ms"), std::string::npos) << log();
}

TEST_F(WifiTest, ResponsesOfAnotherSizeOrUnaskedAreDropped) {
  boot_wifi();
  with_wifi([](Wifi* wifi) {
    // A short record that claims to answer a scan with 28 results: refused
    // whole, not copied.
    std::vector<uint8_t> short_one(100, 0);
    short_one[0] = WifiRequestTypeScan;
    host_coprocessor_wifi_send_raw(short_one);
    std::vector<uint8_t> rogue(sizeof(WifiResponse), 0);
    rogue[0] = WifiRequestTypeGetInfo;
    host_coprocessor_wifi_send_raw(rogue);
    kova_delay_ms(50);
    WifiHardwareAddress address{};
    ASSERT_EQ(wifi_get_hw_address(wifi, &address), WifiStatusOk);
    const uint8_t expected[6] = {0x02, 0x91, 0x70, 0x00, 0x00, 0x01};
    EXPECT_EQ(memcmp(address.bytes, expected, 6), 0);
  });
  EXPECT_NE(log().find("Dropped response of 100 bytes"), std::string::npos) << log();
  EXPECT_NE(log().find("BUG: Rogue response of type 3"), std::string::npos);
}

// A response of `type` as a broken or late co-processor sends it.
std::vector<uint8_t> response_of(WifiRequestType type) {
  std::vector<uint8_t> r(sizeof(WifiResponse), 0);
  r[0] = type;
  r[1] = WifiStatusOk;
  return r;
}

// Each call waits for its answer only so long; one that never comes costs
// its caller an error, and the callers after it are served again (once the
// time in which the lost answer could still have come has passed).
TEST_F(WifiTest, UnansweredCallsEndWithAnErrorWithinTheirBound) {
  boot_wifi();
  host_coprocessor_wifi_set_silent(true);
  with_wifi(
      [](Wifi* wifi) {
        const struct {
          WifiRequestType type;
          uint32_t bound;
        } cases[] = {{WifiRequestTypeScan, WIFI_ANSWER_TIMEOUT_RADIO_MS},
                     {WifiRequestTypeGetInfo, WIFI_ANSWER_TIMEOUT_MS},
                     {WifiRequestTypeGetHwAddress, WIFI_ANSWER_TIMEOUT_MS}};
        for (const auto& c : cases) {
          SCOPED_TRACE(c.type);
          WifiScanResult results[2];
          uint8_t count = 0;
          WifiInfo info{};
          WifiHardwareAddress address{};
          const uint32_t start = kova_get_tick();
          const WifiStatus status = c.type == WifiRequestTypeScan      ? wifi_scan(wifi, results, &count, 2)
                                    : c.type == WifiRequestTypeGetInfo ? wifi_get_info(wifi, &info)
                                                                       : wifi_get_hw_address(wifi, &address);
          EXPECT_EQ(status, WifiStatusError);
          const uint32_t waited = kova_get_tick() - start;
          EXPECT_GE(waited, c.bound);
          EXPECT_LE(waited, c.bound + 100);
        }
        host_coprocessor_wifi_set_silent(false);
        WifiInfo info{};
        ASSERT_EQ(wifi_get_info(wifi, &info), WifiStatusOk);
        kova_delay_ms(WIFI_ANSWER_TIMEOUT_MS);
        WifiHardwareAddress address{};
        ASSERT_EQ(wifi_get_hw_address(wifi, &address), WifiStatusOk);
        EXPECT_EQ(address.bytes[0], 0x02);
      },
      200'000);
  EXPECT_NE(log().find("No response to request 0 within 15000 ms"), std::string::npos) << log();
  EXPECT_NE(log().find("No response to request 3 within 3000 ms"), std::string::npos);
}

// The answer to a call its caller gave up on writes nothing of the caller's
// (its results are freed here) and is not taken for the next call's answer.
TEST_F(WifiTest, LateAnswerIsDroppedAndNotTakenForTheNextCallsAnswer) {
  boot_wifi();
  host_coprocessor_wifi_set_silent(true);
  with_wifi(
      [](Wifi* wifi) {
        struct Results {
          WifiScanResult data[WIFI_SCAN_RESULTS_MAX];
          uint8_t count;
        };
        auto* gone = new Results{};
        EXPECT_EQ(wifi_scan(wifi, gone->data, &gone->count, WIFI_SCAN_RESULTS_MAX), WifiStatusError);
        delete gone;
        std::vector<uint8_t> scan = response_of(WifiRequestTypeScan);
        scan[offsetof(WifiResponse, scan_results.count)] = 3;
        host_coprocessor_wifi_send_raw(scan);
        kova_delay_ms(50);

        auto* gone_info = new WifiInfo{};
        EXPECT_EQ(wifi_get_info(wifi, gone_info), WifiStatusError);
        delete gone_info;
        // The first info call's answer comes while the second waits for its own.
        KovaThread* late = kova_thread_alloc_ex(
            "Late", 2048,
            [](void*) -> int32_t {
              kova_delay_ms(100);
              std::vector<uint8_t> info = response_of(WifiRequestTypeGetInfo);
              memcpy(&info[offsetof(WifiResponse, info.ssid)], "Stale", 6);
              host_coprocessor_wifi_send_raw(info);
              return 0;
            },
            nullptr);
        kova_thread_start(late);
        WifiInfo info{};
        EXPECT_EQ(wifi_get_info(wifi, &info), WifiStatusError);
        EXPECT_STRNE(info.ssid, "Stale");
        kova_thread_join(late);
        kova_thread_free(late);

        // No more late answers are expected: the next call takes its own.
        host_coprocessor_wifi_set_silent(false);
        ASSERT_EQ(wifi_get_info(wifi, &info), WifiStatusOk);
        EXPECT_STREQ(info.ssid, "");
        EXPECT_EQ(info.state, WifiStateDown);
      },
      200'000);
  EXPECT_NE(log().find("Late response of type 0 dropped"), std::string::npos) << log();
  EXPECT_NE(log().find("Late response of type 3 dropped"), std::string::npos);
}

// A co-processor that never answers at start: the record still comes, so
// the time service and the web handlers that open it are not held for ever.
TEST_F(WifiTest, SilentCoprocessorAtStartStillCreatesTheRecord) {
  boot_wifi(host_coprocessor_wifi_default_config(), true);
  EXPECT_NE(log().find("Failed to get hardware address"), std::string::npos) << log();
}

// The join is answered but the interface gets no address: nothing is saved,
// so the next start does not try that network again.
TEST_F(WifiTest, JoinWithoutAnAddressIsNotSavedForTheNextStart) {
  HostCoprocessorWifiConfig config = host_coprocessor_wifi_default_config();
  config.dhcp = false;
  boot_wifi(config);
  const std::string before = read_settings();
  with_wifi(
      [](Wifi* wifi) {
        WifiCredentials c = credentials("Cafe", "", WifiSecurityModeOpen);
        WifiIpConfig ip = dhcp();
        EXPECT_EQ(wifi_connect(wifi, &c, &ip), WifiStatusError);
      },
      200'000);
  EXPECT_EQ(read_settings(), before);
  EXPECT_EQ(read_settings().find("Cafe"), std::string::npos);
}

TEST_F(WifiTest, ScanReportingMoreThanTheRecordHoldsCopiesAtMost28) {
  HostCoprocessorWifiConfig config;
  for (int i = 0; i < 40; ++i) config.networks.push_back({"Net " + std::to_string(i), "", 0, -50, 1});
  boot_wifi(config);
  with_wifi([](Wifi* wifi) {
    WifiScanResult results[40];
    uint8_t count = 0;
    ASSERT_EQ(wifi_scan(wifi, results, &count, 40), WifiStatusOk);
    EXPECT_EQ(count, 28);
    EXPECT_STREQ(results[27].ssid, "Net 27");
  });
}

// With the co-processor holding its receive side (flow control), the link's
// transmit slot never comes back: the interface's output gives up after its
// bound and lets the core lock go.
TEST_F(WifiTest, OutputOnAStalledLinkDropsTheFrameAfterItsBound) {
  save_settings(kSettingsJoined);
  boot_wifi();
  with_wifi([](Wifi* wifi) {
    network_init_current_thread();
    host_chip_serial_set_ready(HostSerialUsart1, false);
    const char text[] = "stalled";
    // The first frame takes the slot and stalls on the wire; the next waits.
    device_udp_broadcast(text, sizeof text);
    const uint32_t start = kova_get_tick();
    device_udp_broadcast(text, sizeof text);
    const uint32_t waited = kova_get_tick() - start;
    EXPECT_GE(waited, WIFI_NET_TX_TIMEOUT_MS);
    EXPECT_LT(waited, WIFI_NET_TX_TIMEOUT_MS + 50);
    EXPECT_GE(wifi->tx_dropped.load(), 1u);
    // The core lock is free again.
    LOCK_TCPIP_CORE();
    UNLOCK_TCPIP_CORE();
    network_deinit_current_thread();
  });
  EXPECT_NE(log().find("dropped (1 so far)"), std::string::npos) << log();
}

TEST_F(WifiTest, FrameLongerThanALinkFrameIsDroppedWhole) {
  save_settings(kSettingsJoined);
  boot_wifi();
  with_wifi([](Wifi* wifi) {
    const uint32_t before = host_coprocessor_frames_received(IntercomChannelIdWifiData);
    struct pbuf* p = pbuf_alloc(PBUF_RAW, ETH_PAD_SIZE + WIFI_NET_FRAME_MAX + 1, PBUF_RAM);
    ASSERT_NE(p, nullptr);
    LOCK_TCPIP_CORE();
    EXPECT_EQ(wifi_link_output_callback(&wifi->netif, p), ERR_IF);
    UNLOCK_TCPIP_CORE();
    pbuf_free(p);
    EXPECT_EQ(wifi->tx_dropped.load(), 1u);
    kova_delay_ms(20);
    EXPECT_EQ(host_coprocessor_frames_received(IntercomChannelIdWifiData), before) << "not a frame and a half";
  });
  EXPECT_NE(log().find("Frame of 1020 bytes longer than a link frame dropped (1 so far)"), std::string::npos) << log();
}

TEST_F(WifiTest, DeviceReachesAServerOnTheHostThroughTheNat) {
  save_settings(kSettingsJoined);
  boot_wifi();
  HostEchoServer server;
  std::string back;
  with_wifi([&](Wifi*) {
    network_init_current_thread();
    back = device_tcp_exchange(kHostCoprocessorWifiHostAddress, server.port(), "hello from the desk");
    network_deinit_current_thread();
  });
  EXPECT_EQ(back, "hello from the desk");
  // The device's FIN still has to cross the link.
  EXPECT_TRUE(kernel_run_until([](void* s) { return static_cast<HostEchoServer*>(s)->done(); }, &server, 30'000));
  EXPECT_EQ(server.received(), "hello from the desk");
}

TEST_F(WifiTest, HostReachesTheDeviceThroughAForwardedPort) {
  save_settings(kSettingsJoined);
  HostCoprocessorWifiConfig config = host_coprocessor_wifi_default_config();
  const uint16_t port = host_peer_free_port();
  config.forwards.push_back({port, 7});
  boot_wifi(config);
  ASSERT_TRUE(host_coprocessor_wifi_state().failed_forwards.empty());
  std::string echoed;
  std::unique_ptr<HostClient> client;
  KovaThread* echo = kova_thread_alloc_ex(
      "echo", 8192,
      [](void* out) -> int32_t {
        network_init_current_thread();
        *static_cast<std::string*>(out) = device_tcp_echo_once(7);
        network_deinit_current_thread();
        return 0;
      },
      &echoed);
  kova_thread_start(echo);
  kernel_run_for(10);
  // A payload of several link frames.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " of the echo test\n";
  client = std::make_unique<HostClient>(port, text);
  ASSERT_TRUE(kernel_run_until([](void* c) { return static_cast<HostClient*>(c)->done(); }, client.get(), 60'000));
  EXPECT_EQ(client->result(), text);
  ASSERT_TRUE(kernel_run_until([](void* t) { return static_cast<KovaThread*>(t)->stop_reported; }, echo, 60'000));
  kova_thread_free(echo);
  EXPECT_EQ(echoed, text);
}

}  // namespace
