// The computer's NTB16 reader and writer against blocks written out byte by
// byte: what it takes, what it refuses, and the block it sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "usb/host_usb_ntb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Header, one table at 12 with a datagram of 14 bytes at 28, the datagram.
Bytes one_datagram() {
  Bytes block{'N', 'C', 'M', 'H', 12, 0, 7, 0, 42, 0, 12, 0, 'N', 'C', 'M', '0', 16, 0, 0, 0, 28, 0, 14, 0, 0, 0, 0, 0};
  for (uint8_t i = 0; i < 14; ++i) block.push_back(i);
  return block;
}

Bytes with(Bytes block, size_t at, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<long>(at));
  return block;
}

}  // namespace

TEST(HostUsbNtb, TheBlockItWritesIsTheOneTheFormatGives) {
  Bytes frame(14);
  for (uint8_t i = 0; i < 14; ++i) frame[i] = i;
  Bytes expected = with(one_datagram(), 6, {0x34, 0x12});
  EXPECT_EQ(host_usb_ntb_write(0x1234, frame.data(), frame.size()), expected);
}

TEST(HostUsbNtb, ReadsEveryDatagramOfAChainOfTables) {
  // A datagram of 20 at 12, a table at 32 (with a CRC) for one of 14 at 56,
  // chained to a table at 72 for the first again; 4 stray bytes past the block.
  Bytes block{'N', 'C', 'M', 'H', 12, 0, 1, 0, 88, 0, 32, 0};
  block.resize(32, 0xAA);
  const Bytes first{'N', 'C', 'M', '1', 20, 0, 72, 0, 56, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  block.insert(block.end(), first.begin(), first.end());
  block.resize(56, 0);
  block.resize(72, 0xBB);
  const Bytes second{'N', 'C', 'M', '0', 16, 0, 0, 0, 12, 0, 20, 0, 0, 0, 0, 0};
  block.insert(block.end(), second.begin(), second.end());
  block.resize(92, 0xCC);
  HostUsbNtbDatagrams d;
  ASSERT_TRUE(host_usb_ntb_read(block.data(), block.size(), &d));
  ASSERT_EQ(d.count, 2u);
  EXPECT_EQ(d.at[0].index, 56u);
  EXPECT_EQ(d.at[0].length, 14u);
  EXPECT_EQ(d.at[1].index, 12u);
  EXPECT_EQ(d.at[1].length, 20u);
}

TEST(HostUsbNtb, RefusesABlockWithAnyEntryOutsideIt) {
  const Bytes good = one_datagram();
  HostUsbNtbDatagrams d;
  ASSERT_TRUE(host_usb_ntb_read(good.data(), good.size(), &d));
  ASSERT_EQ(d.count, 1u);
  EXPECT_EQ(d.at[0].index, 28u);
  EXPECT_EQ(d.at[0].length, 14u);
  struct Case {
    const char* what;
    Bytes block;
  } const cases[] = {
      {"header signature", with(good, 3, {'X'})},
      {"header length", with(good, 4, {16})},
      {"block length past the bytes", with(good, 8, {43})},
      {"block length inside the header", with(good, 8, {11})},
      {"table inside the header", with(good, 10, {8})},
      {"table not on four bytes", with(good, 10, {14})},
      {"table past the block", with(good, 10, {40})},
      {"table signature", with(good, 15, {'2'})},
      {"table length too short", with(good, 16, {12})},
      {"table length not a multiple of four", with(good, 16, {18})},
      {"table length past the block", with(good, 16, {32})},
      {"datagram inside the header", with(good, 20, {4})},
      {"datagram past the block", with(good, 22, {15})},
      {"datagram shorter than an Ethernet header", with(good, 22, {13})},
      {"datagram longer than an Ethernet frame", with(good, 22, {0xEB, 0x05})},
      {"no pair of zeros", with(good, 24, {28, 0, 14, 0})},
      {"a table chained to itself", with(good, 18, {12})},
      {"cut inside the header", Bytes(good.begin(), good.begin() + 11)},
  };
  for (const Case& c : cases) {
    d.count = 99;
    EXPECT_FALSE(host_usb_ntb_read(c.block.data(), c.block.size(), &d)) << c.what;
    EXPECT_EQ(d.count, 0u) << c.what;
  }
}
