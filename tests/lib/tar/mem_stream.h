// An in-memory stream behind microtar's operation table, for tests.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "microtar.h"

struct MemStream {
  std::vector<uint8_t> data;
  size_t pos = 0;
  size_t write_limit = SIZE_MAX;  // a write past this many bytes comes up short
  int backward_seeks = 0;         // seeks to anywhere behind but 0
  int seeks = 0;
  int closes = 0;
};

inline int mem_read(void* stream, void* data, unsigned size) {
  auto* m = static_cast<MemStream*>(stream);
  size_t n = std::min<size_t>(size, m->data.size() - m->pos);
  std::memcpy(data, m->data.data() + m->pos, n);
  m->pos += n;
  return static_cast<int>(n);  // a short count: the library must call it a failure
}

inline int mem_write(void* stream, const void* data, unsigned size) {
  auto* m = static_cast<MemStream*>(stream);
  size_t n = std::min<size_t>(size, m->write_limit - std::min(m->write_limit, m->pos));
  if (m->data.size() < m->pos + n) {
    m->data.resize(m->pos + n);
  }
  std::memcpy(m->data.data() + m->pos, data, n);
  m->pos += n;
  return n == size ? static_cast<int>(n) : MTAR_EWRITEFAIL;
}

inline int mem_seek(void* stream, unsigned offset) {
  auto* m = static_cast<MemStream*>(stream);
  m->seeks++;
  if (offset != 0 && offset < m->pos) {
    m->backward_seeks++;
  }
  if (offset > m->data.size()) {
    return MTAR_ESEEKFAIL;
  }
  m->pos = offset;
  return 0;
}

inline int mem_close(void* stream) {
  static_cast<MemStream*>(stream)->closes++;
  return 0;
}

constexpr mtar_ops_t kMemOps = {mem_read, mem_write, mem_seek, mem_close};
// Without seek: skipping has to read.
constexpr mtar_ops_t kMemOpsNoSeek = {mem_read, mem_write, nullptr, mem_close};
