// The computer's own reading and writing of NCM transfer blocks with 16-bit
// offsets, apart from the device's codec, so a framing fault shared by both
// ends shows.
//
// How it works. A block starts with its header (NTH16: "NCMH", header
// length 12, sequence, block length, index of the first datagram pointer
// table). Each table (NDP16: "NCM0", or "NCM1" when the datagrams carry a
// CRC; its length, a multiple of 4 and at least 16; the next table's index,
// 0 for none) lists index and length pairs up to a pair of zeros. The
// reader takes a block only when every index and length lies inside it;
// the writer puts the table right after the header and the datagram right
// after the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct HostUsbNtbDatagram {
  size_t index;
  size_t length;
};

// The most datagrams the computer takes from one block; the device puts one
// in each.
inline constexpr size_t kHostUsbNtbMaxDatagrams = 64;
struct HostUsbNtbDatagrams {
  size_t count;
  HostUsbNtbDatagram at[kHostUsbNtbMaxDatagrams];
};

inline constexpr size_t kHostUsbNtbHeaderLength = 12;
inline constexpr size_t kHostUsbNtbEthernetHeader = 14;
inline constexpr size_t kHostUsbNtbMaxDatagram = 1514;
// Where host_usb_ntb_write puts the datagram: after the header and a table
// of one pair and the zero pair.
inline constexpr size_t kHostUsbNtbDatagramIndex = kHostUsbNtbHeaderLength + 16;

// The datagrams of the `size` bytes the device sent; false (and none) for a
// block the format does not allow. Allocates nothing: it runs in the
// firmware's context.
bool host_usb_ntb_read(const uint8_t* block, size_t size, HostUsbNtbDatagrams* datagrams);
// A block carrying the one datagram `frame`.
std::vector<uint8_t> host_usb_ntb_write(uint16_t sequence, const uint8_t* frame, size_t size);