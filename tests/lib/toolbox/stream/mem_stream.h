// A stream over bytes in memory for tests, seeking as a file does (never
// outside 0..size) and with optional limits that make reads or writes short.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "toolbox/stream/stream.h"

// Calls arrive through the vtable with a Stream pointer, which mem_of casts back to the MemStream.
// That needs base to stay the first member and the type to stay standard layout.
struct MemStream {
  Stream base;
  std::vector<uint8_t> data;
  size_t position = 0;
  size_t read_limit = SIZE_MAX;   // bytes that reads may still deliver
  size_t write_limit = SIZE_MAX;  // bytes that writes may still take
  bool seek_fails = false;
  // Counts stream_free calls instead of deleting, so tests can keep the object on the stack and
  // look at it afterwards.
  int freed = 0;

  explicit MemStream(std::vector<uint8_t> bytes = {});
  Stream* stream() { return &base; }
};

inline MemStream* mem_of(Stream* s) { return reinterpret_cast<MemStream*>(s); }

inline const StreamVTable mem_stream_vtable = {
    .free = [](Stream* s) { mem_of(s)->freed++; },
    .eof = [](Stream* s) { return mem_of(s)->position >= mem_of(s)->data.size(); },
    .clean = [](Stream* s) { mem_of(s)->data.clear(), mem_of(s)->position = 0; },
    .seek =
        [](Stream* s, int32_t offset, StreamOffset type) {
          MemStream* m = mem_of(s);
          if (m->seek_fails) return false;
          int64_t origin = type == StreamOffsetFromStart ? 0
                           : type == StreamOffsetFromEnd ? static_cast<int64_t>(m->data.size())
                                                         : static_cast<int64_t>(m->position);
          // The target is signed, so it may fall below 0. With 10 bytes, offset 20 from the start
          // clamps position to 10 and returns false; offset 10 returns true.
          int64_t target = origin + offset;
          m->position = static_cast<size_t>(std::clamp<int64_t>(target, 0, static_cast<int64_t>(m->data.size())));
          return target == static_cast<int64_t>(m->position);
        },
    .tell = [](Stream* s) { return mem_of(s)->position; },
    .size = [](Stream* s) { return mem_of(s)->data.size(); },
    .write =
        [](Stream* s, const uint8_t* bytes, size_t size) {
          MemStream* m = mem_of(s);
          // The limit is a budget across calls: with 600, a write of 512 leaves 88, and the next
          // write of 512 stores just those 88.
          size = std::min(size, m->write_limit);
          m->write_limit -= size;
          if (m->position + size > m->data.size()) m->data.resize(m->position + size);
          std::memcpy(m->data.data() + m->position, bytes, size);
          m->position += size;
          return size;
        },
    .read =
        [](Stream* s, uint8_t* bytes, size_t size) {
          MemStream* m = mem_of(s);
          // Seeks, reads and writes keep position within data, so the subtraction can't wrap.
          size = std::min({size, m->data.size() - m->position, m->read_limit});
          m->read_limit -= size;
          std::memcpy(bytes, m->data.data() + m->position, size);
          m->position += size;
          return size;
        },
    .delete_and_insert = [](Stream*, size_t, StreamWriteCB, void*) { return false; },
};

inline MemStream::MemStream(std::vector<uint8_t> bytes) : base{&mem_stream_vtable}, data(std::move(bytes)) {}

inline std::vector<uint8_t> pattern(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  // The i * 7 term alone repeats every 256 bytes; i / 251 breaks that, so bytes 0 and 256 are 1
  // and 2 and data copied from the wrong chunk is noticed.
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}
