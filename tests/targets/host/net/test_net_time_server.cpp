// The access point's time server, fed the frames a device's SNTP client
// sends and checked as that client and its network stack would check the
// reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ap_frames.h"
#include "net/host_net_time_server.h"

namespace {

using namespace ap_frames;

constexpr uint64_t kNs = 1'000'000'000ull;
// Seconds from 1900-01-01, where NTP counts from, to the Unix epoch of 1970-01-01.
constexpr uint64_t kNtpFromUnix = 2208988800ull;

// 2026-12-15 23:50:48.25 UTC.
constexpr uint64_t kSomeTime = 1797378648ull * kNs + kNs / 4;

struct Reply {
  // The whole reply, or empty when there was none of the right size. Check that before indexing
  // the parts, which are then empty too.
  Bytes frame;
  // Copies of the parts. udp holds its 8-byte header and the SNTP message, as its checksum covers
  // both; ntp is the message alone.
  Bytes ip, udp, ntp;
};

// Asks the server for a reply and cuts it into its layers. A missing or wrongly sized reply is
// recorded as a failure and comes back empty, because a gtest ASSERT cannot be used in a function
// that returns a value. Callers therefore assert on the frame themselves.
Reply answer(const Bytes& request, uint64_t unix_ns) {
  auto reply = host_net_time_server_answer(request, unix_ns);
  if (!reply.has_value()) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  Reply r{*reply, {}, {}, {}};
  EXPECT_EQ(r.frame.size(), 14u + 20 + 8 + 48);
  // The slices below use fixed offsets, so any size but 90 must stop here or they would run past
  // the end.
  if (r.frame.size() != 14u + 20 + 8 + 48) return {};
  r.ip = slice(r.frame, 14, 20);
  // UDP starts at 14 + 20 = 34 and takes 8 + 48 = 56 bytes.
  r.udp = slice(r.frame, 34, 56);
  r.ntp = slice(r.frame, 42, 48);
  return r;
}

// Turns the 8-byte timestamp at `at` back into Unix nanoseconds. It holds for NTP's era 0 only:
// seconds below kNtpFromUnix would wrap in the subtraction.
uint64_t ntp_time_ns(const Bytes& ntp, size_t at) {
  const uint64_t seconds = be(ntp, at, 4);
  const uint64_t fraction = be(ntp, at + 4, 4);
  // The fraction counts 1/2^32 seconds: 0x40000000 becomes 250,000,000 ns. The product stays below
  // 2^32 * 10^9, about 4.3 * 10^18, so it fits 64 bits; the shift rounds down.
  return (seconds - kNtpFromUnix) * kNs + ((fraction * kNs) >> 32);
}

TEST(TimeServer, AClientRequestGetsAServerReplyWithValidChecksumsBackToItsSender) {
  const Reply r = answer(Request{}.frame(), kSomeTime);
  ASSERT_FALSE(r.frame.empty());
  // Ethernet: to the device, from the address it sent to.
  EXPECT_EQ(slice(r.frame, 0, 6), kDeviceMac);
  EXPECT_EQ(slice(r.frame, 6, 6), kRouterMac);
  EXPECT_EQ(be(r.frame, 12, 2), 0x0800u);
  // IPv4: one whole datagram of UDP from the router to the device.
  EXPECT_EQ(r.ip[0], 0x45);
  // 20 of IPv4 header, 8 of UDP header and 48 of SNTP.
  EXPECT_EQ(be(r.ip, 2, 2), 76u);
  // The mask drops the reserved and don't-fragment bits and keeps more-fragments and the offset,
  // so the reply may set don't-fragment or not.
  EXPECT_EQ(be(r.ip, 6, 2) & 0x3FFF, 0u);
  EXPECT_GT(r.ip[8], 0);
  EXPECT_EQ(r.ip[9], 17);
  EXPECT_EQ(slice(r.ip, 12, 4), kRouterIp);
  EXPECT_EQ(slice(r.ip, 16, 4), kDeviceIp);
  // Summed with its own checksum in place, an intact header gives 0xFFFF, whose complement is 0.
  EXPECT_EQ(internet_checksum(r.ip), 0) << "IPv4 header checksum";
  // UDP: from port 123 to the client's port, with a checksum that holds.
  EXPECT_EQ(be(r.udp, 0, 2), 123u);
  EXPECT_EQ(be(r.udp, 2, 2), 49152u);
  EXPECT_EQ(be(r.udp, 4, 2), 56u);
  // Over IPv4 a UDP checksum field of 0 means that none was computed.
  EXPECT_NE(be(r.udp, 6, 2), 0u) << "a reply carries its checksum";
  EXPECT_EQ(internet_checksum(udp_checked_bytes(kRouterIp, kDeviceIp, r.udp)), 0) << "UDP checksum";
  // SNTP: no leap warning, version 4, server, stratum 2.
  EXPECT_EQ(r.ntp[0] >> 6, 0);
  EXPECT_EQ((r.ntp[0] >> 3) & 7, 4);
  EXPECT_EQ(r.ntp[0] & 7, 4);
  EXPECT_EQ(r.ntp[1], 2);
  EXPECT_EQ(r.ntp[2], 6) << "the client's poll interval";
  // The tag went out at byte 40 and must return at byte 24, where a client matches the reply to
  // its request.
  EXPECT_EQ(slice(r.ntp, 24, 8), kTransmitTag) << "originate is the request's transmit time";
  // Receive and transmit: the clock, fraction included.
  const Bytes expected = {0xEE, 0xCC, 0x50, 0xD8, 0x40, 0x00, 0x00, 0x00};  // 1797378648 + 2208988800, 0.25 s
  EXPECT_EQ(slice(r.ntp, 32, 8), expected);
  EXPECT_EQ(slice(r.ntp, 40, 8), expected);
  // A quarter second is exact in binary, so the way there and back loses nothing.
  EXPECT_EQ(ntp_time_ns(r.ntp, 40), kSomeTime);
}

TEST(TimeServer, TheClockIsWrittenInNtpFormModuloTheEra) {
  struct Case {
    uint64_t unix_ns;
    uint32_t seconds, fraction;
  };
  // Fractions are cut, not rounded: 999,999,999 ns is 4294967291.7 units and gives 0xFFFFFFFB. In
  // the last case 2085978501 + 2208988800 is 2^32 + 5, so the 32-bit field holds 5.
  const Case cases[] = {
      {0, 2208988800u, 0},
      {kNs / 2, 2208988800u, 0x80000000u},
      {kSomeTime, 4006367448u, 0x40000000u},
      {1 * kNs + 999'999'999, 2208988801u, 0xFFFFFFFBu},
      // 2036-02-07 06:28:16 UTC starts NTP's era 1 at second 0.
      {2085978496ull * kNs + 5 * kNs, 5u, 0},
  };
  for (const Case& c : cases) {
    const Reply r = answer(Request{}.frame(), c.unix_ns);
    ASSERT_FALSE(r.frame.empty());
    // The raw fields are compared, as ntp_time_ns cannot read the case in era 1.
    EXPECT_EQ(be(r.ntp, 40, 4), c.seconds) << c.unix_ns;
    EXPECT_EQ(be(r.ntp, 44, 4), c.fraction) << c.unix_ns;
  }
}

TEST(TimeServer, TheHostsClockIsTheServersClock) {
  const auto before = std::chrono::system_clock::now();
  // Read between two readings of the system clock, which bound it without assuming how fast the
  // machine is.
  const uint64_t now_ns = host_net_time_server_now_ns();
  const auto after = std::chrono::system_clock::now();
  const Reply r = answer(Request{}.frame(), now_ns);
  ASSERT_FALSE(r.frame.empty());
  // system_clock may tick more coarsely than a nanosecond, so the value is cast to the clock's own
  // duration first.
  const auto sent =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ntp_time_ns(r.ntp, 40))));
  // Between the two readings however long the call took (a millisecond
  // either side for the NTP format's rounding).
  EXPECT_GE(sent, before - std::chrono::milliseconds(1));
  EXPECT_LE(sent, after + std::chrono::milliseconds(1));
}

TEST(TimeServer, RequestsOfOtherFormsThatAClientMaySendAreAnswered) {
  struct Case {
    const char* what;
    Request request;
    uint8_t version;
  };
  Request v3;
  v3.first = 3 << 3 | 3;
  Request no_checksum;
  no_checksum.udp_checksum = false;
  Request padded;
  // The frame grows to 100 bytes while the IPv4 total length stays 76, so the datagram's end must
  // come from the header, not from the frame.
  padded.padding = 10;
  Request longer;  // with an extension field or a key's digest
  // The reply is still 48 bytes of SNTP, which answer() checks.
  longer.ntp_size = 68;
  Request may_fragment;
  may_fragment.flags_fragment = 0;
  const Case cases[] = {
      {"version 3", v3, 3},
      {"no UDP checksum", no_checksum, 4},
      {"Ethernet padding", padded, 4},
      {"68 bytes of SNTP", longer, 4},
      {"without don't-fragment", may_fragment, 4},
  };
  for (const Case& c : cases) {
    const Reply r = answer(c.request.frame(), kSomeTime);
    ASSERT_FALSE(r.frame.empty()) << c.what;
    // The reply speaks the version of the request.
    EXPECT_EQ((r.ntp[0] >> 3) & 7, c.version) << c.what;
    EXPECT_EQ(slice(r.ntp, 24, 8), kTransmitTag) << c.what;
    EXPECT_EQ(internet_checksum(udp_checked_bytes(kRouterIp, kDeviceIp, r.udp)), 0) << c.what;
  }
}

TEST(TimeServer, EveryOtherFrameIsLeftToTheNetwork) {
  struct Case {
    const char* what;
    Bytes frame;
  };
  // Changes one field of a fresh default request before the frame is built. Lengths and checksums
  // are computed afterwards and fit the change, so the frame is turned away for the changed field
  // itself.
  auto with = [](auto change) {
    Request r;
    change(r);
    return r.frame();
  };
  Bytes bad_ip_checksum = Request{}.frame();
  // Byte 10 of the IPv4 header, which starts at 14, is the checksum's first byte. This frame and
  // those below are altered after they are built.
  bad_ip_checksum[14 + 10] ^= 0x01;
  Bytes bad_udp_checksum = Request{}.frame();
  bad_udp_checksum[34 + 6] ^= 0x01;
  Bytes cut = Request{}.frame();
  cut.pop_back();  // shorter than its IPv4 total length
  Bytes udp_length = Request{}.frame();
  // The low byte of the length field: 56 becomes 55.
  udp_length[34 + 5] -= 1;  // a UDP length that is not the datagram's
  Bytes ip_version = Request{}.frame();
  // The version nibble goes from 4 to 6, while the header length stays at 5 words.
  ip_version[14] = 0x65;
  // clang-format off
  const Case cases[] = {
      {"47 bytes of SNTP", with([](Request& r) { r.ntp_size = 47; })},
      {"no SNTP at all", with([](Request& r) { r.ntp_size = 0; })},
      {"server mode", with([](Request& r) { r.first = 4 << 3 | 4; })},
      {"symmetric active mode", with([](Request& r) { r.first = 4 << 3 | 1; })},
      {"broadcast mode", with([](Request& r) { r.first = 4 << 3 | 5; })},
      {"version 2", with([](Request& r) { r.first = 2 << 3 | 3; })},
      {"version 5", with([](Request& r) { r.first = 5 << 3 | 3; })},
      {"another port", with([](Request& r) { r.destination_port = 124; })},
      {"the name server's address", with([](Request& r) { r.destination = {10, 0, 2, 3}; })},
      {"a public server's address", with([](Request& r) { r.destination = {162, 159, 200, 1}; })},
      {"IPv4 options", with([](Request& r) { r.option_words = 1; })},
      {"a first fragment", with([](Request& r) { r.flags_fragment = 0x2000; })},
      {"a later fragment", with([](Request& r) { r.flags_fragment = 0x0010; })},
      {"TCP", with([](Request& r) { r.protocol = 6; })},
      {"ARP's frame type", with([](Request& r) { r.ether_type = 0x0806; })},
      {"a VLAN tag", with([](Request& r) { r.ether_type = 0x8100; })},
      {"a bad IPv4 header checksum", bad_ip_checksum},
      {"a bad UDP checksum", bad_udp_checksum},
      {"a frame cut short", cut},
      {"a wrong UDP length", udp_length},
      {"IPv6's version in an IPv4 frame", ip_version},
      {"an empty frame", {}},
      {"Ethernet alone", slice(Request{}.frame(), 0, 14)},
  };
  // clang-format on
  for (const Case& c : cases) {
    // With the empty frame and the bare 14 bytes among the cases, sizes have to be checked before
    // any header field is read.
    EXPECT_FALSE(host_net_time_server_answer(c.frame, kSomeTime).has_value()) << c.what;
  }
}

}  // namespace
