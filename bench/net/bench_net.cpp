// bench_net: TCP throughput over the simulated Wi-Fi, both ways. The device
// joins the co-processor model's network, runs lwIP's iperf server on port
// 5002, and the distribution's iperf (version 2) sends to it from this
// computer through a forwarded port, the NAT and the link; then the device
// sends as much to a sink on this computer (10.0.2.2, through the NAT), as a
// reply of the web server streams. The device's figures
// (bytes over device time, as its iperf server reports them) is printed
// next to the link's payload limit: 1019 bytes of every 1024-byte frame at
// 11,250,000 baud, 10 bits a byte, and the TCP payload that fits a frame.
// A second run of the same transfer in real time (the bench starts itself
// again with --real-time) gives the share of the limit that the simulator
// keeps up with on this computer, where device time is the host's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_mode.h"
#include "bench_net_host.h"
#include "bench_wifi_device.h"
#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_wifi.h"
#include "intercom/intercom.h"
#include "kernel/kernel_controller.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova/kova.h"
#include "kova_hal/kova_hal.h"
#include "lwip/apps/lwiperf.h"
#include "lwip/sockets.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "network/network.h"
#include "network/network_client.h"
#include "soc/host_chip.h"
#include "storage/client/storage.h"
#include "usb_network_services.h"
#include "wifi/wifi.h"
#include "wifi/wifi_i.h"

namespace {

// About three seconds of the link's payload rate. A byte count, not a
// duration: the client's clock is the host's, the measure the device's.
const char* const kBytes = bench_pick("3M", "256K");
const uint32_t kSendBytes = bench_pick(3u << 20, 256u << 10);
// The USB network's own iperf server holds 5001 on every interface and
// reports to no one; the bench's server needs a port of its own.
constexpr uint16_t kServerPort = 5002;
constexpr double kLineBytesPerSecond = 11'250'000.0 / 10;
constexpr double kLinkPayload = kLineBytesPerSecond * 1019 / 1024;
// A full TCP segment: MTU 1005 less the IPv4 and TCP headers, per frame.
constexpr double kTcpPayload = kLineBytesPerSecond * (WIFI_NET_MTU - 40) / 1024;

struct Report {
  volatile bool done = false;
  int type = -1;
  uint32_t bytes = 0;
  uint32_t ms = 0;
};
Report report;

void on_report(void*, enum lwiperf_report_type type, const ip_addr_t*, u16_t, const ip_addr_t*, u16_t, u32_t bytes,
               u32_t ms, u32_t) {
  report.type = type;
  report.bytes = bytes;
  report.ms = ms;
  report.done = true;
}

// The device's sending side: bytes over device time from the first byte
// handed to the stack to the sink's close, which follows the last byte.
struct Sent {
  volatile bool done = false;
  uint32_t bytes = 0;
  uint32_t ms = 0;
};
Sent sent;
uint16_t g_sink_port = 0;

void send_to_host() {
  network_init_current_thread();
  const int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_len = sizeof to;
  to.sin_family = AF_INET;
  to.sin_port = lwip_htons(g_sink_port);
  to.sin_addr.s_addr = PP_HTONL(LWIP_MAKEU32(10, 0, 2, 2));
  if (fd >= 0 && lwip_connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    static char chunk[4096];
    const uint32_t start = sys_now();
    uint32_t left = kSendBytes;
    for (ssize_t n = 0; left > 0; left -= static_cast<uint32_t>(n)) {
      n = lwip_send(fd, chunk, std::min<uint32_t>(left, sizeof chunk), 0);
      if (n <= 0) break;
    }
    lwip_shutdown(fd, SHUT_WR);
    char byte;
    while (lwip_recv(fd, &byte, 1, 0) > 0) {
    }
    sent.ms = sys_now() - start;
    sent.bytes = kSendBytes - left;
  }
  if (fd >= 0) lwip_close(fd);
  sent.done = true;
}

volatile bool g_ready = false;
volatile bool g_failed = false;

int32_t device_main(void*) {
  if (!bench_wifi_device_join()) {
    g_failed = true;
    return 0;
  }
  LOCK_TCPIP_CORE();
  void* server = lwiperf_start_tcp_server(IP_ADDR_ANY, kServerPort, on_report, nullptr);
  UNLOCK_TCPIP_CORE();
  if (server == nullptr) {
    g_failed = true;
    return 0;
  }
  g_ready = true;
  while (!report.done) kova_delay_ms(10);
  send_to_host();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool real_time = argc > 1 && std::strcmp(argv[1], "--real-time") == 0;
  const std::string dir = std::filesystem::temp_directory_path() / ("bench_net-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // A chip past its first start (its option bytes loaded).
  std::ofstream(dir + "/option_bytes.bin", std::ios::binary).write("\xAA\xF8\xEF\x0F", 4);

  KernelConfig config{!real_time, !real_time, 0};
  kernel_init(&config);
  HostChipConfig chip{};
  chip.log_level = KovaLogLevelWarn;
  chip.data_dir = dir.c_str();
  chip.card = HostCardNone;
  host_chip_configure(&chip);
  const uint16_t port = bench_net_free_port();
  g_sink_port = bench_net_sink_start();
  HostCoprocessorWifiConfig wifi = host_coprocessor_wifi_default_config();
  wifi.forwards.push_back({port, kServerPort});
  host_coprocessor_wifi_configure(wifi);
  bench_wifi_device_boot(device_main, 4096);

  if (!kernel_run_until([](void*) { return g_ready || g_failed; }, nullptr, 120'000) || g_failed) {
    std::fprintf(stderr, "bench_net: the device did not join the simulated network or start its iperf server\n");
    return 1;
  }
  BenchCommand iperf("iperf -c 127.0.0.1 -p " + std::to_string(port) + " -n " + kBytes + " -f k");
  const bool ended = kernel_run_until([](void*) { return report.done; }, nullptr, 120'000);
  // The client's own end (its report) may need the clock a little longer,
  // and host time: an idle device can pass ten seconds before the client
  // process has even seen the connection close.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!iperf.finished() && std::chrono::steady_clock::now() < give_up) {
    kernel_run_until([](void* c) { return static_cast<BenchCommand*>(c)->finished(); }, &iperf, 10);
  }
  const std::string client = iperf.finished() ? iperf.output() : "(iperf did not end)";
  if (!ended || report.type != LWIPERF_TCP_DONE_SERVER || report.ms == 0) {
    std::fprintf(stderr, "bench_net: no report from the device's iperf server in time (type %d, %u bytes in %u ms)\n%s",
                 report.done ? report.type : -1, report.bytes, report.ms, client.c_str());
    return 1;
  }
  if (!kernel_run_until([](void*) { return sent.done; }, nullptr, 120'000) || sent.bytes != kSendBytes ||
      sent.ms == 0) {
    std::fprintf(stderr, "bench_net: the device did not send its %u bytes to the host (%u bytes in %u ms)\n",
                 kSendBytes, sent.bytes, sent.ms);
    return 1;
  }
  const double rate = report.bytes * 1000.0 / report.ms;
  const double send_rate = sent.bytes * 1000.0 / sent.ms;
  const HostCoprocessorWifiState state = host_coprocessor_wifi_state();
  if (real_time) {
    std::printf("%-44s %10.3f MB/s  (%.0f%%)   goal >= 70%%\n", "in real time (bytes over host time)", rate / 1e6,
                100.0 * rate / kLinkPayload);
    std::printf("%-44s %10.3f MB/s  (%.0f%%)\n", "sent by the device in real time", send_rate / 1e6,
                100.0 * send_rate / kLinkPayload);
    kernel_shutdown();
    std::filesystem::remove_all(dir);
    return 0;
  }
  std::printf("TCP from the host's iperf to the device's iperf server over the simulated Wi-Fi\n");
  std::printf("%-44s %10u bytes in %u ms of device time\n", "received by the device", report.bytes, report.ms);
  std::printf("%-44s %10.3f MB/s\n", "throughput", rate / 1e6);
  std::printf("%-44s %10.3f MB/s  (%.0f%%)   goal >= 70%%\n", "link payload limit (1019 of 1024 bytes)",
              kLinkPayload / 1e6, 100.0 * rate / kLinkPayload);
  std::printf("%-44s %10.3f MB/s  (%.0f%%)\n", "TCP payload limit (965-byte segments)", kTcpPayload / 1e6,
              100.0 * rate / kTcpPayload);
  std::printf("TCP from the device to a sink on the host over the simulated Wi-Fi\n");
  std::printf("%-44s %10u bytes in %u ms of device time\n", "sent by the device", sent.bytes, sent.ms);
  std::printf("%-44s %10.3f MB/s  (%.0f%% of the link payload limit, %.0f%% of the TCP payload limit)\n", "throughput",
              send_rate / 1e6, 100.0 * send_rate / kLinkPayload, 100.0 * send_rate / kTcpPayload);
  std::printf("%-44s %10u to the device, %u from it\n", "Ethernet frames on link channel 2", state.frames_to_device,
              state.frames_from_device);
  // The client's own figure for the transfer is host time: the wall time.
  const size_t sec = client.rfind(" sec");
  const size_t dash = sec == std::string::npos ? sec : client.rfind('-', sec);
  const double wall_ms = dash == std::string::npos ? -1 : std::atof(client.c_str() + dash + 1) * 1000;
  std::printf("%-44s %10.0f ms of wall time for %u ms of device time  goal: below it  %s\n", "the transfer", wall_ms,
              report.ms, wall_ms >= 0 && wall_ms < report.ms ? "met" : "MISSED");
  std::printf("host iperf (host time, for reference):\n%s", client.c_str());
  kernel_shutdown();
  std::filesystem::remove_all(dir);
  // The same transfer again, in real time, in a process of its own.
  std::fflush(stdout);
  BenchCommand again(std::string("'") + argv[0] + "' --real-time");
  const int status = again.status();
  std::printf("%s", again.output().c_str());
  return status;
}
