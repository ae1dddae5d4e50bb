// NCM transfer blocks from the computer into the NTB16 reader. Besides "no
// crash" (the sanitizers see every read outside the block): each datagram
// handed out lies inside the block, after the header, with a length an
// Ethernet frame can have; a refused block hands out none; and a block the
// builder made around the input's first bytes reads back as that datagram.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ntb16.h"
#include "support/fuzz_fail_plain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that a read past it is caught.
  std::vector<uint8_t> block(data, data + size);
  Ntb16Block parsed;
  const bool ok = ntb16_parse(block.data(), block.size(), &parsed);
  if (!ok && parsed.count != 0) fuzz_fail_plain("a refused block hands out datagrams");
  if (parsed.count > kNtb16MaxDatagrams) fuzz_fail_plain("more datagrams than the table can hold");
  for (size_t i = 0; i < parsed.count; ++i) {
    const Ntb16Datagram& d = parsed.datagrams[i];
    if (d.offset < kNtb16HeaderSize || size_t(d.offset) + d.length > size)
      fuzz_fail_plain("datagram outside the block");
    if (d.length < kNtb16MinDatagram || d.length > kNtb16MaxDatagram) fuzz_fail_plain("datagram of impossible length");
  }
  const size_t length = std::min(size, kNtb16MaxDatagram);
  if (length >= kNtb16MinDatagram) {
    std::vector<uint8_t> built(kNtb16DatagramOffset + length);
    const size_t total = ntb16_build(built.data(), 7, uint16_t(length));
    std::memcpy(built.data() + kNtb16DatagramOffset, data, length);
    Ntb16Block back;
    if (total != built.size() || !ntb16_parse(built.data(), total, &back) || back.count != 1 ||
        back.datagrams[0].offset != kNtb16DatagramOffset || back.datagrams[0].length != length) {
      fuzz_fail_plain("a built block does not read back");
    }
  }
  return 0;
}
