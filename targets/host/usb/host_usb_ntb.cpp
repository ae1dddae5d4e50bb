#include "usb/host_usb_ntb.h"

#include <cstring>

namespace {

constexpr size_t kTableHeader = 8;  // signature, length, next index
constexpr size_t kPair = 4;
constexpr size_t kSmallestTable = kTableHeader + 2 * kPair;

size_t le16(const uint8_t* at) { return size_t{at[0]} | size_t{at[1]} << 8; }

void append16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8 & 0xFF));
}

// Byte by byte: GCC 12 takes a range insert into the reserved block at -O2
// for an overflow.
void append_text(std::vector<uint8_t>& out, const char (&text)[5]) {
  for (size_t i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(text[i]));
}

// The pairs of the table at `index` into `datagrams`; its next table's index
// in `next`.
bool read_table(const uint8_t* block, size_t length, size_t index, HostUsbNtbDatagrams* datagrams, size_t* next) {
  if (index < kHostUsbNtbHeaderLength || index % 4 != 0 || index + kSmallestTable > length) return false;
  const uint8_t* table = block + index;
  if (std::memcmp(table, "NCM0", 4) != 0 && std::memcmp(table, "NCM1", 4) != 0) return false;
  const size_t table_length = le16(table + 4);
  if (table_length < kSmallestTable || table_length % 4 != 0 || index + table_length > length) return false;
  *next = le16(table + 6);
  for (size_t pair = kTableHeader; pair + kPair <= table_length; pair += kPair) {
    const size_t at = le16(table + pair), size = le16(table + pair + 2);
    if (at == 0 && size == 0) return true;
    if (at < kHostUsbNtbHeaderLength || at + size > length) return false;
    if (size < kHostUsbNtbEthernetHeader || size > kHostUsbNtbMaxDatagram) return false;
    if (datagrams->count == kHostUsbNtbMaxDatagrams) return false;
    datagrams->at[datagrams->count++] = HostUsbNtbDatagram{at, size};
  }
  return false;  // no pair of zeros ends it
}

}  // namespace

bool host_usb_ntb_read(const uint8_t* block, size_t size, HostUsbNtbDatagrams* datagrams) {
  datagrams->count = 0;
  if (size < kHostUsbNtbHeaderLength || std::memcmp(block, "NCMH", 4) != 0) return false;
  if (le16(block + 4) != kHostUsbNtbHeaderLength) return false;
  const size_t length = le16(block + 8);
  if (length < kHostUsbNtbHeaderLength || length > size) return false;
  // Every table takes room of its own, so a chain longer than the block holds is a loop.
  size_t index = le16(block + 10);
  for (size_t tables = 0; tables <= length / kSmallestTable; ++tables) {
    size_t next = 0;
    if (!read_table(block, length, index, datagrams, &next)) break;
    if (next == 0) return true;
    index = next;
  }
  datagrams->count = 0;
  return false;
}

std::vector<uint8_t> host_usb_ntb_write(uint16_t sequence, const uint8_t* frame, size_t size) {
  std::vector<uint8_t> block;
  block.reserve(kHostUsbNtbDatagramIndex + size);
  append_text(block, "NCMH");
  append16(block, kHostUsbNtbHeaderLength);
  append16(block, sequence);
  append16(block, kHostUsbNtbDatagramIndex + size);
  append16(block, kHostUsbNtbHeaderLength);
  append_text(block, "NCM0");
  append16(block, kSmallestTable);
  append16(block, 0);
  append16(block, kHostUsbNtbDatagramIndex);
  append16(block, size);
  append16(block, 0);
  append16(block, 0);
  block.insert(block.end(), frame, frame + size);
  return block;
}
