// The USB network service with the computer's model on the cable: what the
// computer reads while it enumerates the device, byte for byte, and frames
// both ways. Virtual time throughout.
#include <signal.h>
#include <sys/wait.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_version.h"
#include "log_line.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "net_namespace.h"
#include "network/network.h"
#include "run_command.h"
#include "soc/host_chip.h"
#include "storage_files.h"
#include "storage_fixture.h"
#include "usb/host_usb.h"
#include "usb/host_usb_ntb.h"
#include "usb_network/usb_network.h"
#include "usb_network_services.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_frames;  // from the device, as the computer got them

// The frame's bytes are copied, so a case can still read them after this callback has returned.
void keep_frame(const uint8_t* frame, size_t size, void*) { g_frames.emplace_back(frame, frame + size); }

// Builds the string descriptor expected for `text`: a length that counts its own two header bytes,
// type 3, then each character as two bytes, low byte first. "0" becomes {4, 3, 0x30, 0}. This
// widening holds for ASCII only, and the one-byte length leaves room for at most 126 characters.
Bytes utf16(const std::string& text) {
  Bytes s{uint8_t(2 + 2 * text.size()), 3};
  for (char c : text) s.push_back(uint8_t(c)), s.push_back(0);
  return s;
}

class UsbNetworkTest : public StorageTest {
 protected:
  void SetUp() override {
    run_thread_stack_ = 16384;
    StorageTest::SetUp();
    // The list is global and outlives the fixture, so frames of an earlier case in the same
    // process would otherwise be counted in this one.
    g_frames.clear();
  }

  // Settings first (when given), then the network hook and the service.
  void start(const std::string& settings = "") {
    if (!settings.empty()) {
      run_thread([&] {
        auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
        storage_simply_mkdir(storage, "/ext/data");
        storage_simply_mkdir(storage, "/ext/data/settings");
        EXPECT_TRUE(storage_test_put(storage, "/ext/data/settings/usb_network_settings.json", settings));
        kova_record_close(RECORD_STORAGE);
      });
    }
    start_network_and_usb_network();
    // The record is what network() opens, so no case may go on before it exists.
    ASSERT_TRUE(kernel_run_until([](void*) { return kova_record_exists(RECORD_USB_NETWORK); }, nullptr, 10'000));
    kernel_run_for(10);
  }

  // Attaches keep_frame before the cable goes in, so that no early frame is missed. The wait ends
  // as soon as enumeration does, whether it worked or not: a failure then shows host_usb_error()
  // at once instead of running into the time limit. It can be called again after an unplug.
  void plug() {
    host_usb_attach(keep_frame, nullptr);
    host_usb_plug(true);
    ASSERT_TRUE(kernel_run_until([](void*) { return host_usb_state() != HostUsbStateEnumerating; }, nullptr, 5'000));
    ASSERT_EQ(host_usb_state(), HostUsbStateBound) << host_usb_error();
  }

  // The device's end of the link uses the BLE address with the lowest bit of its last byte flipped
  // (0x20 becomes 0x21), so that it differs from the unflipped address the computer is given in
  // string 5.
  static std::array<uint8_t, 6> device_mac() {
    std::array<uint8_t, 6> mac;
    std::memcpy(mac.data(), kova_hal_version_get_ble_mac(), 6);
    mac[5] ^= 1;
    return mac;
  }

  // An ARP request for `target` from the computer at 10.0.4.21.
  static Bytes arp_request(const char* target) {
    uint8_t mac[6];
    host_usb_mac_address(mac);
    ip4_addr_t sender, wanted;
    ip4addr_aton("10.0.4.21", &sender);
    ip4addr_aton(target, &wanted);
    Bytes f(6, 0xFF);
    f.insert(f.end(), mac, mac + 6);
    // EtherType ARP, then Ethernet and IPv4 with address lengths 6 and 4, and operation 1, a
    // request.
    f.insert(f.end(), {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1});
    f.insert(f.end(), mac, mac + 6);
    // lwIP keeps an address in network byte order, so its bytes can go into the frame as they lie
    // in memory.
    const auto* s = reinterpret_cast<const uint8_t*>(&sender.addr);
    f.insert(f.end(), s, s + 4);
    f.insert(f.end(), 6, 0);
    const auto* w = reinterpret_cast<const uint8_t*>(&wanted.addr);
    f.insert(f.end(), w, w + 4);
    // The 14-byte Ethernet header and 28 bytes of ARP make 42; zeros fill the frame up to
    // Ethernet's minimum of 60 without the checksum.
    f.resize(60, 0);
    return f;
  }

  // The ARP replies the computer got for 10.0.4.20.
  static int arp_replies() {
    int n = 0;
    for (const Bytes& f : g_frames) {
      // Bytes 12 and 13 are the EtherType, 21 the low byte of the operation (2 is a reply), and 28
      // to 31 the sender's IP address, of which the first and last are compared. The size is
      // tested first so that no index runs past a short frame.
      if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2 && f[28] == 10 && f[31] == 20) ++n;
    }
    return n;
  }

  // The record is opened and closed on a kernel thread, but callers go on using the pointer after
  // the close, so it is good only while the service keeps its object.
  UsbNetwork* network() {
    UsbNetwork* n = nullptr;
    run_thread([&] {
      n = static_cast<UsbNetwork*>(kova_record_open(RECORD_USB_NETWORK));
      kova_record_close(RECORD_USB_NETWORK);
    });
    return n;
  }
};

TEST_F(UsbNetworkTest, TheComputerReadsTheDescriptorsByteForByte) {
  start();
  plug();
  const HostUsbDescriptors d = host_usb_descriptors();
  EXPECT_EQ(d.device, (Bytes{18, 1, 0x10, 0x02, 0xEF, 2, 1, 64, 0x09, 0x12, 0x01, 0x00, 0x01, 0x01, 1, 2, 3, 1}));
  EXPECT_EQ(d.qualifier, (Bytes{10, 6, 0x10, 0x02, 0xEF, 2, 1, 64, 1, 0}));
  auto configuration = [](uint8_t bulk_low, uint8_t bulk_high, uint8_t type) {
    return Bytes{9,        type,      94,   0,    2,    1,    0,    0x80,     250,       8,    11,   0,    2,    2,
                 0x0D,     0,         0,    9,    4,    0,    0,    1,        2,         0x0D, 0,    4,    5,    0x24,
                 0,        0x10,      0x01, 5,    0x24, 6,    0,    1,        13,        0x24, 0x0F, 5,    0,    0,
                 0,        0,         0xEA, 0x05, 0,    0,    0,    6,        0x24,      0x1A, 0x00, 0x01, 0,    7,
                 5,        0x81,      3,    64,   0,    50,   9,    4,        1,         0,    0,    0x0A, 0,    1,
                 0,        9,         4,    1,    1,    2,    0x0A, 0,        1,         0,    7,    5,    0x82, 2,
                 bulk_low, bulk_high, 0,    7,    5,    0x02, 2,    bulk_low, bulk_high, 0};
  };
  // High speed: 512-byte bulk packets; the other speed's has 64. The
  // other-speed configuration comes as the device keeps it (type 2).
  EXPECT_EQ(d.configuration, configuration(0x00, 0x02, 2));
  // Only the type and the bulk packet size vary between the two, the size low byte first: 0x00,
  // 0x02 is 512 and 64, 0 is 64. The 94 near the front is the length of the whole configuration,
  // so adding or dropping a descriptor changes it too.
  EXPECT_EQ(d.other_speed, configuration(64, 0, 2));
  const Bytes bos{5,    15,   57,   0,    2,    24,   16,   5,    0,    0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09,
                  0xA0, 0x47, 0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65, 0x00, 0x01, 1,    1,    28,
                  16,   5,    0,    0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D,
                  0x9E, 0x64, 0x8A, 0x9F, 0x00, 0x00, 0x03, 0x06, 178,  0,    2,    0};
  EXPECT_EQ(d.bos, bos);
  Bytes ms{10, 0, 0, 0,   0,   0,   3,   6,   178, 0, 8, 0, 1, 0, 0, 0, 168, 0, 8, 0,   2, 0, 0, 0, 160, 0,  20,
           0,  3, 0, 'W', 'I', 'N', 'N', 'C', 'M', 0, 0, 0, 0, 0, 0, 0, 0,   0, 0, 132, 0, 4, 0, 7, 0,   42, 0};
  for (char c : std::string("DeviceInterfaceGUIDs")) ms.push_back(uint8_t(c)), ms.push_back(0);
  ms.insert(ms.end(), {0, 0, 80, 0});
  for (char c : std::string("{12345678-0D08-43FD-8B3E-127CA8AFFF9D}")) ms.push_back(uint8_t(c)), ms.push_back(0);
  // Closes the text and then the list with a two-byte zero each. The 80 announced above is 38
  // characters and these two zeros at two bytes apiece (76 + 4), as the 42 before it is the name's
  // 20 characters and one zero.
  ms.insert(ms.end(), {0, 0, 0, 0});
  // The set states this total in its own header and the BOS descriptor repeats it, so a change in
  // length has to be made in all three places.
  ASSERT_EQ(ms.size(), 178u);
  EXPECT_EQ(d.ms_os_20, ms);
  // WebUSB: length 9 + the name's, type 3, scheme 0 (http://).
  Bytes url{16, 3, 0};
  for (char c : std::string("tavobar.local")) url.push_back(uint8_t(c));
  EXPECT_EQ(d.webusb_url, url);
  ASSERT_EQ(d.strings.size(), 6u);
  EXPECT_EQ(d.strings[0], (Bytes{4, 3, 0x09, 0x04}));
  EXPECT_EQ(d.strings[1], utf16("Tessand Devices Inc."));
  EXPECT_EQ(d.strings[2], utf16("TAVO Bar USB Ethernet"));
  EXPECT_EQ(d.strings[3], utf16("0"));
  const uint8_t* ble = kova_hal_version_get_ble_mac();
  char mac[13];
  std::snprintf(mac, sizeof(mac), "%02X%02X%02X%02X%02X%02X", ble[0], ble[1], ble[2], ble[3], ble[4], ble[5]);
  EXPECT_EQ(d.strings[5], utf16(mac));
  EXPECT_NE(log().find(log_line('D', "tUSB", "mounted, configuration 1")), std::string::npos);
}

// No cable is plugged in here: the interface has its name, MTU and addresses before any computer
// is there.
TEST_F(UsbNetworkTest, TheInterfaceCarriesIpPacketsOf1500Bytes) {
  start();
  UsbNetwork* n = network();
  ASSERT_NE(n->netif, nullptr);
  EXPECT_EQ(n->netif->name[0], 'E');
  EXPECT_EQ(n->netif->name[1], 'X');
  // The MTU counts the IP packet: a full frame is 1514 bytes with its header.
  EXPECT_EQ(n->netif->mtu, 1500);
  const auto mac = device_mac();
  EXPECT_EQ(0, std::memcmp(n->netif->hwaddr, mac.data(), 6));
  // The std::string on one side makes this compare the text and not two pointers.
  EXPECT_EQ(ip4addr_ntoa(netif_ip4_addr(n->netif)), std::string("10.0.4.20"));
}

TEST_F(UsbNetworkTest, TheDeviceAnswersTheComputersArp) {
  start();
  plug();
  const Bytes request = arp_request("10.0.4.20");
  ASSERT_TRUE(host_usb_send_frame(request.data(), request.size()));
  kernel_run_for(50);
  // Must stop the case on failure, because g_frames.back() below needs at least one frame.
  ASSERT_EQ(arp_replies(), 1);
  const auto mac = device_mac();
  const Bytes& reply = g_frames.back();
  // Bytes 6 to 11 of an Ethernet frame are its source address.
  EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 12), Bytes(mac.begin(), mac.end()));
}

TEST_F(UsbNetworkTest, BlocksWithBadLengthsOrOffsetsAreRefusedWhole) {
  start();
  plug();
  const Bytes frame = arp_request("10.0.4.20");
  const Bytes good = host_usb_ntb_write(1, frame.data(), frame.size());
  // Copies the good block and overwrites a few bytes at `at`, so that a case differs from a valid
  // block in one field. Fields are 16 bits, low byte first: {0xFF, 0x05} at 22 claims a datagram
  // of 1535 bytes where the frame has 60.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + at);
    return b;
  };
  // The offsets in the cases: 4 is the header's length, 8 the block's, 10 where the table starts,
  // 16 the table's length, 18 the next table, and 20 and 22 the first datagram's offset and
  // length. The good block's table starts at 12, so 12 written at 18 links it to itself.
  struct Case {
    const char* what;
    Bytes block;
  } cases[] = {
      {"block length past the transfer", with(8, {0xFF, 0x00})},
      {"block shorter than its header", with(8, {11, 0})},
      {"header length not 12", with(4, {16, 0})},
      {"table offset past the block", with(10, {0xF0, 0x00})},
      {"table offset not aligned", with(10, {13, 0})},
      {"table length past the block", with(16, {0xF0, 0x00})},
      {"datagram past the block", with(22, {0xFF, 0x05})},
      {"datagram before the header's end", with(20, {4, 0})},
      {"datagram shorter than an Ethernet header", with(22, {13, 0})},
      {"table without its zero pair", with(16, {12, 0})},
      {"bad signature", with(0, {'N', 'C', 'M', 'X'})},
      {"a table chained to itself", with(18, {12, 0})},
      {"truncated", Bytes(good.begin(), good.begin() + 20)},
  };
  for (const Case& c : cases) {
    // The sending side has to take the malformed block; refusing it is the device's part.
    ASSERT_TRUE(host_usb_send_block(c.block.data(), c.block.size()));
    kernel_run_for(20);
    // Replies are not cleared between cases, so the first message printed names the block that was
    // answered; later ones may only repeat its count.
    EXPECT_EQ(arp_replies(), 0) << c.what;
  }
  EXPECT_NE(log().find("NTB of 20 bytes refused"), std::string::npos);
  // The device still takes a good block after all of them.
  ASSERT_TRUE(host_usb_send_block(good.data(), good.size()));
  kernel_run_for(20);
  // Exactly one in total also shows that no refused block was answered late.
  EXPECT_EQ(arp_replies(), 1);
}

TEST_F(UsbNetworkTest, AFrameIsRefusedUnmountedOrSuspendedAndCanBeSentAgainUnchanged) {
  start();
  UsbNetwork* n = network();
  // Static, so that the lambdas without captures further down can use them.
  static struct pbuf* p;
  static Bytes frame;
  frame = arp_request("10.0.4.99");
  auto send = [&] {
    err_t err = ERR_OK;
    run_thread([&] {
      LOCK_TCPIP_CORE();
      // Calls the driver's output function directly, under the lwIP core lock, so that its own
      // error code comes back without ARP or IP in between.
      err = n->netif->linkoutput(n->netif, p);
      UNLOCK_TCPIP_CORE();
    });
    return err;
  };
  run_thread([] {
    // Builds the packet as lwIP hands it to a driver: ETH_PAD_SIZE bytes in front, then the frame.
    // The padding is hidden while the frame is copied in and uncovered again afterwards.
    p = pbuf_alloc(PBUF_RAW, uint16_t(ETH_PAD_SIZE + frame.size()), PBUF_RAM);
    pbuf_remove_header(p, ETH_PAD_SIZE);
    pbuf_take(p, frame.data(), uint16_t(frame.size()));
    pbuf_add_header(p, ETH_PAD_SIZE);
  });
  void* payload = p->payload;
  EXPECT_EQ(send(), ERR_USE);  // no computer yet
  plug();
  host_usb_suspend(true);
  kernel_run_for(10);
  // From here on the list covers the refused attempt and the repeated one, which the count at the
  // end relies on.
  g_frames.clear();
  EXPECT_EQ(send(), ERR_USE);
  // A refused packet must come back with its start and length as they were, padding included;
  // otherwise the second send would put out a shifted or shortened frame.
  EXPECT_EQ(p->payload, payload);
  EXPECT_EQ(p->tot_len, ETH_PAD_SIZE + frame.size());
  host_usb_suspend(false);
  kernel_run_for(10);
  EXPECT_EQ(send(), ERR_OK);
  kernel_run_for(10);
  // Once: nothing of the refused attempt went out.
  EXPECT_EQ(std::count(g_frames.begin(), g_frames.end(), frame), 1);
  // The case holds its own reference to the packet through all three sends and gives it up only
  // here.
  run_thread([] { pbuf_free(p); });
}

TEST_F(UsbNetworkTest, PullingTheCableUnmountsAndPluggingItInMountsAgain) {
  start();
  plug();
  host_usb_plug(false);
  kernel_run_for(10);
  EXPECT_NE(log().find(log_line('D', "tUSB", "unmounted")), std::string::npos);
  EXPECT_EQ(host_usb_state(), HostUsbStateUnplugged);
  plug();
  const Bytes request = arp_request("10.0.4.20");
  ASSERT_TRUE(host_usb_send_frame(request.data(), request.size()));
  kernel_run_for(50);
  // No request went out before the cable was pulled, so this reply belongs to the second mount.
  EXPECT_EQ(arp_replies(), 1);
}

TEST_F(UsbNetworkTest, TheSettingsFileMovesTheNetworkAndThePoolSkipsTheBroadcastAddress) {
  // Keys match without regard to case, as the JSON library's lookup.
  start(R"({"HostName": "desk-7", "IP": "10.0.4.254", "NetMask": "255.255.255.0"})");
  UsbNetwork* n = network();
  EXPECT_EQ(ip4addr_ntoa(netif_ip4_addr(n->netif)), std::string("10.0.4.254"));
  // After .254 come .1, .2 and .3: never .255 (the broadcast) nor .0.
  const char* pool[] = {"10.0.4.1", "10.0.4.2", "10.0.4.3"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ip4addr_ntoa(&n->dhcp_entries[i].addr), std::string(pool[i])) << i;
  ip4_addr_t a;
  ip4addr_aton("10.0.4.2", &a);
  // Membership goes by the pool's entries, not by what has been handed out.
  EXPECT_TRUE(usb_network_is_dhcp_addr(n, &a));  // before any lease
  ip4addr_aton("10.0.4.255", &a);
  EXPECT_FALSE(usb_network_is_dhcp_addr(n, &a));
  plug();
  // 15 is the three header bytes and the 12 characters of "desk-7.local".
  Bytes url{15, 3, 0};
  for (char c : std::string("desk-7.local")) url.push_back(uint8_t(c));
  EXPECT_EQ(host_usb_descriptors().webusb_url, url);
}

TEST_F(UsbNetworkTest, AHostNameThatFitsNoDnsLabelKeepsTheDefault) {
  // 64 characters are one more than a DNS label may have, and 300 does not fit in a byte of the
  // address.
  start(R"({"hostname": ")" + std::string(64, 'a') + R"(", "ip": "10.0.4.300"})");
  EXPECT_NE(log().find("Hostname must be 1 to 63 letters, digits or '-': keeping \"tavobar\""), std::string::npos);
  UsbNetwork* n = network();
  EXPECT_EQ(ip4addr_ntoa(netif_ip4_addr(n->netif)), std::string("10.0.4.20"));  // a malformed quad
  plug();
  // 9 is the three header bytes and ".local", 7 is "tavobar": the default name is still in use.
  EXPECT_EQ(host_usb_descriptors().webusb_url.size(), 9u + 7u);
}

// A tiny HTTP responder of raw lwIP calls on the device's port 80: every
// connection gets one fixed reply and is closed.
constexpr char kHttpReply[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello from the device\n";

err_t http_recv(void*, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  // lwIP reports the peer's close as a null buffer; there is nothing to free then, only this side
  // to close.
  if (p == nullptr) {
    tcp_close(pcb);
    return ERR_OK;
  }
  // Opens the receive window again by what was taken. The length must be read before pbuf_free.
  tcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  // Without the copy flag lwIP refers to these bytes until they are acknowledged, which is fine
  // for a constant that lives as long as the program. The size less one leaves out the terminating
  // zero.
  tcp_write(pcb, kHttpReply, sizeof(kHttpReply) - 1, 0);
  tcp_output(pcb);
  // Closing after the write still sends what is queued; the end of the connection marks the end of
  // the body, as the reply gives no length.
  tcp_close(pcb);
  return ERR_OK;
}

class UsbNetworkTapTest : public UsbNetworkTest {
 protected:
  void SetUp() override {
    // This process (one per case) leaves the machine's network first.
    if (const std::string why = net_namespace_enter(); !why.empty()) GTEST_SKIP() << why;
    // Reached only inside the new namespace: GTEST_SKIP returns from SetUp, so a skipped case
    // starts neither storage nor kernel.
    UsbNetworkTest::SetUp();
  }
};

TEST_F(UsbNetworkTapTest, CurlReachesAResponderOnTheDevicesPort80) {
  ASSERT_EQ(run_command("command -v curl >/dev/null").status, 0) << "curl is not installed (scripts/setup.sh)";
  start();
  run_thread([] {
    LOCK_TCPIP_CORE();
    struct tcp_pcb* listener = tcp_new();
    tcp_bind(listener, IP_ANY_TYPE, 80);
    // tcp_listen gives back another control block and releases the one passed in, so the accept
    // callback has to be set on the returned one.
    listener = tcp_listen(listener);
    tcp_accept(listener, [](void*, struct tcp_pcb* pcb, err_t) -> err_t {
      tcp_recv(pcb, http_recv);
      return ERR_OK;
    });
    UNLOCK_TCPIP_CORE();
  });
  std::string error;
  ASSERT_TRUE(host_usb_tap_start("tavo0", &error)) << error;
  host_usb_plug(true);
  // The device's clock follows the peers' here: a millisecond a millisecond.
  auto pump_until = [](const std::function<bool()>& done, int ms) {
    // `ms` counts rounds: each runs the device for one millisecond and sleeps at least as long, so
    // the real wait can be longer but the device's is exact. The condition is tested before each
    // round.
    for (int i = 0; i < ms; ++i) {
      if (done()) return true;
      kernel_run_for(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  ASSERT_TRUE(pump_until([] { return host_usb_state() == HostUsbStateBound; }, 5000)) << host_usb_error();
  ASSERT_TRUE(pump_until([] { return run_command("ip link show tavo0 | grep -q ',UP'").status == 0; }, 2000));
  // No DHCP client runs here, so the computer's address is set by hand.
  ASSERT_EQ(run_command("ip addr add 10.0.4.21/24 dev tavo0").status, 0);
  const std::string out = dir_ + "/curl.out";
  // curl runs in a child because the device only moves while this process pumps the kernel;
  // waiting for curl in a blocking call would leave it without an answer.
  pid_t curl = fork();
  if (curl == 0) {
    execlp("sh", "sh", "-c", ("curl -sS -m 10 http://10.0.4.20/ >" + out + " 2>&1").c_str(),
           static_cast<char*>(nullptr));
    // Reached only if the shell could not be started; _exit keeps the child from running the test
    // program's exit handlers.
    _exit(127);
  }
  int status = -1;
  // WNOHANG lets the pumping go on between looks. The 15000 rounds outlast curl's own limit of 10
  // s, so a stuck transfer ends with curl's message. If the child is never reaped, `status` stays
  // -1, which does not count as a normal exit below.
  EXPECT_TRUE(pump_until([&] { return waitpid(curl, &status, WNOHANG) == curl; }, 15000));
  std::ifstream in(out);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << body;
  EXPECT_EQ(body, "hello from the device\n");
  // The device takes the unplug (kernel_shutdown also waits for a task
  // still at work, such as its USB task logging it).
  host_usb_plug(false);
  kernel_run_for(10);
  EXPECT_EQ(host_usb_state(), HostUsbStateUnplugged);
}

TEST(UsbNetworkPool, FollowsTheDeviceAddressModulo256) {
  // The pool skips the subnet's network and broadcast addresses. After .253 comes .254, then .255
  // and .0 are passed over and .1 follows. With the mask ending in 252, subnets are four addresses
  // wide: from .1 the pool takes .2, passes over .3 (broadcast) and .4 (the next subnet's network
  // address), and goes on with .5 and .6.
  struct Case {
    UsbNetworkAddress address;
    const char* pool[3];
  } cases[] = {
      {{{10, 0, 4, 20}, {255, 255, 255, 0}, {}}, {"10.0.4.21", "10.0.4.22", "10.0.4.23"}},
      {{{10, 0, 4, 254}, {255, 255, 255, 0}, {}}, {"10.0.4.1", "10.0.4.2", "10.0.4.3"}},
      {{{10, 0, 4, 253}, {255, 255, 255, 0}, {}}, {"10.0.4.254", "10.0.4.1", "10.0.4.2"}},
      {{{10, 0, 4, 1}, {255, 255, 255, 252}, {}}, {"10.0.4.2", "10.0.4.5", "10.0.4.6"}},
  };
  for (const Case& c : cases) {
    dhcp_entry_t entries[3];
    // Works on the address alone, so this case needs neither kernel nor service.
    usb_network_fill_pool(c.address, entries, 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ip4addr_ntoa(&entries[i].addr), std::string(c.pool[i])) << int(c.address.ip.d) << " " << i;
      // One day in seconds.
      EXPECT_EQ(entries[i].lease, 86400u);
    }
  }
}

}  // namespace
