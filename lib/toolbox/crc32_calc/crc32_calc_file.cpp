#include "toolbox/crc32_calc/crc32_calc_file.h"

#include "kova/core/check.h"
#include "toolbox/crc32_calc/crc32_calc.h"

uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context) {
  constexpr size_t kChunk = 512;
  kova_check(file);
  kova_check(storage_file_is_open(file) && !storage_file_is_dir(file));
  kova_check(storage_file_seek(file, 0, true));
  auto* buffer = static_cast<uint8_t*>(malloc(kChunk));
  const uint32_t size = static_cast<uint32_t>(storage_file_size(file));
  uint32_t crc = 0;
  uint32_t done = 0;
  while (done < size) {
    size_t got = storage_file_read(file, buffer, kChunk);
    if (got == 0) break;
    // The bytes done include this chunk, so a file reports 100 once its last
    // whole chunk is in (1024 bytes: 50, then 100).
    done += static_cast<uint32_t>(got);
    if (progress_cb && done % kChunk == 0) progress_cb(static_cast<uint8_t>(uint64_t{done} * 100 / size), context);
    crc = crc32_calc_buffer(crc, buffer, got);
  }
  free(buffer);
  return crc;
}
