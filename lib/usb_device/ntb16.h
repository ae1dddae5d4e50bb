// NCM transfer blocks with 16-bit offsets (NTB16): reading a block that came
// from the host, and building one that carries a single datagram.
//
// How it works. A block is a header (NTH16: "NCMH", its length 12, a
// sequence number, the block's length, the offset of the first datagram
// table), then datagram tables (NDP16: "NCM0", its length, the next table's
// offset, pairs of datagram offset and length ended by a zero pair) and the
// datagrams. The reader checks every length and offset against the bytes
// that arrived before it hands out anything: a block with one bad entry is
// refused whole.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kNtb16HeaderSize = 12;
constexpr size_t kNtb16TableSize = 16;  // one datagram and the zero pair
constexpr size_t kNtb16DatagramOffset = kNtb16HeaderSize + kNtb16TableSize;
constexpr size_t kNtb16MaxDatagrams = 32;
constexpr size_t kNtb16MinDatagram = 14;  // an Ethernet header
constexpr size_t kNtb16MaxDatagram = 1514;

struct Ntb16Datagram {
  uint16_t offset;
  uint16_t length;
};

struct Ntb16Block {
  size_t count;
  Ntb16Datagram datagrams[kNtb16MaxDatagrams];
};

// The datagrams of the `size` bytes at `ntb`; false for a malformed block
// (then `block` holds none).
bool ntb16_parse(const uint8_t* ntb, size_t size, Ntb16Block* block);
// Writes the header and table for one datagram of `length` bytes, which the
// caller puts at kNtb16DatagramOffset; returns the block's length.
size_t ntb16_build(uint8_t* ntb, uint16_t sequence, uint16_t length);
