/*
 * Checks and indexes the transfer blocks the host sends, and writes the header and table of those
 * the device sends. Parsing copies no frame data: it follows the chain of tables and records where
 * each datagram lies in the caller's buffer. Building expects the caller to have put the frame
 * behind the header already. Neither keeps state between calls.
 */
#include "ntb16.h"

#include <cstring>

namespace {

constexpr uint8_t kHeaderSignature[4] = {'N', 'C', 'M', 'H'};
constexpr uint8_t kTableSignature[4] = {'N', 'C', 'M', '0'};
constexpr uint8_t kTableSignatureCrc[4] = {'N', 'C', 'M', '1'};
// Tables chain; a block holding more is refused (and so is a loop).
constexpr int kMaxTables = 8;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

bool ntb16_parse(const uint8_t* ntb, size_t size, Ntb16Block* block) {
  block->count = 0;
  if (size < kNtb16HeaderSize || std::memcmp(ntb, kHeaderSignature, 4) != 0) return false;
  if (get16(ntb + 4) != kNtb16HeaderSize) return false;
  size_t length = get16(ntb + 8);
  if (length == 0) length = size;  // ended by a short packet
  if (length < kNtb16HeaderSize || length > size) return false;
  size_t table = get16(ntb + 10);
  // Counted here and stored in the block only when the last table has passed, so an early return
  // leaves the block empty.
  size_t count = 0;
  for (int tables = 0; tables < kMaxTables; ++tables) {
    // The 8 bytes are the table's signature, length and next offset, which must lie inside the
    // block before they are read.
    if (table < kNtb16HeaderSize || table % 4 != 0 || table + 8 > length) return false;
    const uint8_t* t = ntb + table;
    if (std::memcmp(t, kTableSignature, 4) != 0 && std::memcmp(t, kTableSignatureCrc, 4) != 0) return false;
    const size_t table_length = get16(t + 4);
    if (table_length < kNtb16TableSize || table_length % 4 != 0 || table + table_length > length) return false;
    bool ended = false;
    for (size_t at = 8; at + 4 <= table_length; at += 4) {
      const size_t offset = get16(t + at), datagram = get16(t + at + 2);
      if (offset == 0 && datagram == 0) {
        ended = true;
        break;
      }
      // The sum is made in size_t, so two 16-bit values cannot wrap around and pass the length
      // check.
      if (offset < kNtb16HeaderSize || datagram < kNtb16MinDatagram || datagram > kNtb16MaxDatagram ||
          offset + datagram > length || count == kNtb16MaxDatagrams) {
        block->count = 0;
        return false;
      }
      block->datagrams[count++] = Ntb16Datagram{static_cast<uint16_t>(offset), static_cast<uint16_t>(datagram)};
    }
    // A table that runs out without a zero pair is refused, even if its entries were good.
    if (!ended) {
      block->count = 0;
      return false;
    }
    table = get16(t + 6);
    if (table == 0) {
      block->count = count;
      return true;
    }
  }
  block->count = 0;
  return false;
}

// For a 60-byte frame the total is 28 + 60 = 88. The table directly follows the header at 12, has
// no successor, and holds one pair (28, 60) and the zero pair.
size_t ntb16_build(uint8_t* ntb, uint16_t sequence, uint16_t length) {
  const size_t total = kNtb16DatagramOffset + length;
  std::memcpy(ntb, kHeaderSignature, 4);
  put16(ntb + 4, kNtb16HeaderSize);
  put16(ntb + 6, sequence);
  put16(ntb + 8, static_cast<uint16_t>(total));
  put16(ntb + 10, kNtb16HeaderSize);
  uint8_t* t = ntb + kNtb16HeaderSize;
  std::memcpy(t, kTableSignature, 4);
  put16(t + 4, kNtb16TableSize);
  put16(t + 6, 0);
  put16(t + 8, kNtb16DatagramOffset);
  put16(t + 10, length);
  put16(t + 12, 0);
  put16(t + 14, 0);
  return total;
}
