// Tar reading: any bytes read without a fault, the same entries and data
// come out with and without a seek operation and whatever the read sizes,
// and mtar_foreach sees the entries that mtar_read_header walks.
//
// Input: a seed for the read sizes, then the archive.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "microtar.h"
#include "support/fuzz_chunks.h"
#include "support/fuzz_fail_plain.h"

namespace {

struct Memory {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int mem_read(void* stream, void* out, unsigned size) {
  auto* m = static_cast<Memory*>(stream);
  if (m->pos > m->size || size > m->size - m->pos) return MTAR_EREADFAIL;
  std::memcpy(out, m->data + m->pos, size);
  m->pos += size;
  return static_cast<int>(size);
}
int mem_seek(void* stream, unsigned offset) {
  auto* m = static_cast<Memory*>(stream);
  if (offset > m->size) return MTAR_ESEEKFAIL;
  m->pos = offset;
  return MTAR_ESUCCESS;
}
int mem_close(void*) { return MTAR_ESUCCESS; }

const mtar_ops_t kWithSeek{mem_read, nullptr, mem_seek, mem_close};
const mtar_ops_t kWithoutSeek{mem_read, nullptr, nullptr, nullptr};

constexpr size_t kDataCap = 1 << 20;

// What a reader sees: one line per entry with its fields and data.
std::string walk(const uint8_t* data, size_t size, const mtar_ops_t* ops, FuzzChunks* chunks, bool read_data,
                 int* entries_out = nullptr) {
  Memory m{data, size, 0};
  mtar_t tar;
  if (mtar_init(&tar, 'r', ops, &m) != MTAR_ESUCCESS) fuzz_fail_plain("init refused a read table");
  std::string seen;
  mtar_header_t h;
  int r;
  size_t total = 0;
  int entries = 0;
  for (; (r = mtar_read_header(&tar, &h)) == MTAR_ESUCCESS; ++entries) {
    if (std::memchr(h.name, 0, sizeof h.name) == nullptr) fuzz_fail_plain("name not terminated");
    seen += std::string(h.name) + "|" + std::to_string(h.size) + "|" + std::to_string(h.mode) + "|" + h.type + "\n";
    if (read_data) {
      // An entry whose data breaks off shows only that: how much of it
      // came before the break depends on the read sizes.
      std::string entry;
      std::vector<uint8_t> buffer(4096);
      unsigned left = h.size;
      bool broken = false;
      while (left > 0 && total < kDataCap) {
        size_t want = chunks != nullptr ? chunks->next(buffer.size()) : buffer.size();
        want = std::min(want, kDataCap - total);
        int n = mtar_read_data(&tar, buffer.data(), static_cast<unsigned>(want));
        if (n < 0) {
          broken = true;
          break;
        }
        if (n == 0) fuzz_fail_plain("read_data gave 0 with data left");
        if (static_cast<unsigned>(n) > want || static_cast<unsigned>(n) > left) fuzz_fail_plain("read_data overran");
        entry.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n));
        left -= static_cast<unsigned>(n);
        total += static_cast<size_t>(n);
      }
      seen += broken ? std::string("data broken\n") : entry;
      if (left == 0 && !mtar_eof_data(&tar)) fuzz_fail_plain("all data read but not at its end");
      if (total >= kDataCap) break;
    }
    if (entries > 100000) fuzz_fail_plain("endless archive");
  }
  // Where the archive breaks, a seek and a skip by reading may fail with
  // different codes; that the walk ended there is what must agree.
  if (total < kDataCap) seen += r == MTAR_ENULLRECORD ? "end\n" : "broken\n";
  if (entries_out != nullptr) *entries_out = entries;
  mtar_close(&tar);
  return seen;
}

int count_entry(mtar_t*, const mtar_header_t*, void* param) {
  ++*static_cast<int*>(param);
  return MTAR_ESUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzChunks chunks(data[0]);
  data += 1;
  size -= 1;
  std::string a = walk(data, size, &kWithSeek, nullptr, true);
  std::string b = walk(data, size, &kWithoutSeek, &chunks, true);
  if (a != b) fuzz_fail_plain("reading depends on the seek operation or the read sizes");
  // Headers only (the data skipped): the same entries.
  int entries = 0;
  walk(data, size, &kWithSeek, nullptr, false, &entries);
  Memory m{data, size, 0};
  mtar_t tar;
  mtar_init(&tar, 'r', &kWithSeek, &m);
  int count = 0;
  mtar_foreach(&tar, count_entry, &count);
  mtar_close(&tar);
  if (count != entries) fuzz_fail_plain("foreach and read_header disagree on the entries");
  return 0;
}
