// The access point's time server (host_net_time_server.h).
#include "net/host_net_time_server.h"

#include <time.h>

#include <algorithm>
#include <array>

#include "net/host_net_inet.h"

namespace {

using namespace host_inet;

constexpr size_t kNtp = 48;
constexpr std::array<uint8_t, 4> kServerAddress = {10, 0, 2, 2};
constexpr uint64_t kNtpFromUnix = 2208988800ull;  // seconds from 1900 to 1970
constexpr uint64_t kNsPerSecond = 1'000'000'000ull;
constexpr uint8_t kModeClient = 3;
constexpr uint8_t kModeServer = 4;
constexpr uint16_t kDontFragment = 0x4000;
// 2^-20 s: the host clock's resolution is far finer than any answer's path.
constexpr uint8_t kPrecision = static_cast<uint8_t>(-20);
// A plausible first hop upstream (1/256 s) and its error (1/1024 s), as
// 16.16 fixed point seconds.
constexpr uint32_t kRootDelay = 0x100;
constexpr uint32_t kRootDispersion = 0x40;
// A stratum 2 server names its upstream's address: here the host itself.
constexpr std::array<uint8_t, 4> kReferenceId = {127, 0, 0, 1};

// The request's UDP datagram, or empty when the frame is not one to answer.
std::span<const uint8_t> request_datagram(std::span<const uint8_t> frame) {
  if (frame.size() < kEthernet + kIp + kUdp + kNtp || be16(frame, 12) != kEtherTypeIpv4) return {};
  const auto ip = frame.subspan(kEthernet);
  // Options or fragments are for slirp, which knows them.
  if (ip[0] != 0x45 || (be16(ip, 6) & 0x3FFF) != 0 || ip[9] != kProtocolUdp) return {};
  const size_t total = be16(ip, 2);
  // A frame may carry padding after the datagram, never less than it.
  if (total < kIp + kUdp + kNtp || total > ip.size()) return {};
  if (fold(sum16(ip.first(kIp))) != 0) return {};
  if (!std::equal(kServerAddress.begin(), kServerAddress.end(), ip.begin() + 16)) return {};
  const auto udp = ip.subspan(kIp, total - kIp);
  if (be16(udp, 2) != kHostTimeServerPort || be16(udp, 4) != udp.size()) return {};
  // A zero checksum is a sender that computed none.
  if (be16(udp, 6) != 0 && fold(udp_sum(ip.subspan(12, 4), ip.subspan(16, 4), udp)) != 0) return {};
  const uint8_t first = udp[kUdp];
  const uint8_t version = (first >> 3) & 7;
  if ((first & 7) != kModeClient || (version != 3 && version != 4)) return {};
  return udp;
}

// NTP's 64-bit form: seconds since 1900 (modulo the era) and the fraction.
void put_time(std::vector<uint8_t>& b, size_t at, uint64_t unix_ns) {
  const uint64_t seconds = unix_ns / kNsPerSecond + kNtpFromUnix;
  const uint64_t fraction = ((unix_ns % kNsPerSecond) << 32) / kNsPerSecond;
  put32(b, at, static_cast<uint32_t>(seconds));
  put32(b, at + 4, static_cast<uint32_t>(fraction));
}

}  // namespace

uint64_t host_net_time_server_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * kNsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

std::optional<std::vector<uint8_t>> host_net_time_server_answer(std::span<const uint8_t> frame, uint64_t unix_ns) {
  const auto request = request_datagram(frame);
  if (request.empty()) return std::nullopt;
  const auto request_ip = frame.subspan(kEthernet, kIp);

  std::vector<uint8_t> ntp(kNtp, 0);
  const uint8_t version = (request[kUdp] >> 3) & 7;
  ntp[0] = static_cast<uint8_t>(version << 3 | kModeServer);  // leap indicator 0: no warning
  ntp[1] = kHostTimeServerStratum;
  ntp[2] = request[kUdp + 2];  // the client's poll interval
  ntp[3] = kPrecision;
  put32(ntp, 4, kRootDelay);
  put32(ntp, 8, kRootDispersion);
  std::copy(kReferenceId.begin(), kReferenceId.end(), ntp.begin() + 12);
  put_time(ntp, 16, unix_ns);
  std::copy_n(request.begin() + kUdp + 40, 8, ntp.begin() + 24);
  put_time(ntp, 32, unix_ns);
  put_time(ntp, 40, unix_ns);
  // Back to the sender, from the address it sent to.
  return udp_reply_frame(frame, request_ip, request, kServerAddress, kHostTimeServerPort, ntp, kDontFragment);
}
