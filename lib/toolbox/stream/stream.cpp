/*
 * Forwards stream calls to the functions in the stream's own table, checking the pointer before
 * the table is read, and builds rewinding and copying on top of those forwards. The copies keep no
 * state of their own: they move the positions of the two streams, so a caller goes on from where
 * the copy stopped.
 */
#include "toolbox/stream/stream.h"

#include <algorithm>

#include "kova/core/check.h"

namespace {

constexpr size_t kCopyChunk = 512;

const StreamVTable* table_of(Stream* stream) {
  kova_check(stream != nullptr);
  return stream->vtable;
}

}  // namespace

void stream_free(Stream* stream) { (table_of(stream)->free)(stream); }

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
  return table_of(stream)->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) { return table_of(stream)->tell(stream); }

size_t stream_size(Stream* stream) { return table_of(stream)->size(stream); }

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
  return table_of(stream)->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) { return table_of(stream)->read(stream, data, size); }

bool stream_rewind(Stream* stream) { return stream_seek(stream, 0, StreamOffsetFromStart); }

size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size) {
  kova_check(stream_from != nullptr && stream_to != nullptr);
  auto* buffer = static_cast<uint8_t*>(malloc(kCopyChunk));
  size_t copied = 0;
  // Whole chunks only: a short read or write ends the copy uncounted, so the
  // count says how far both streams surely agree.
  while (copied < size) {
    // The last chunk is cut to what is left: 1300 bytes go as 512, 512 and 276.
    size_t chunk = std::min(kCopyChunk, size - copied);
    if (stream_read(stream_from, buffer, chunk) < chunk) break;
    // By now the source has moved past this chunk, so after a short write its position is ahead of
    // the returned count.
    if (stream_write(stream_to, buffer, chunk) < chunk) break;
    copied += chunk;
  }
  free(buffer);
  return copied;
}

size_t stream_copy_full(Stream* stream_from, Stream* stream_to) {
  if (!stream_rewind(stream_from) || !stream_rewind(stream_to)) return 0;
  return stream_copy(stream_from, stream_to, stream_size(stream_from));
}
