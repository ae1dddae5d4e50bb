// Stream: an abstract, seekable byte stream reached through a table of
// operations. A stream kind embeds `Stream` as its first member and points
// it at its own constant `StreamVTable`, so a pointer to the kind is a
// pointer to its `Stream`, and the table's identity tells the kind apart.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct Stream Stream;

typedef enum : uint8_t {
  StreamOffsetFromCurrent = 0,
  StreamOffsetFromStart = 1,
  StreamOffsetFromEnd = 2,
} StreamOffset;

// Writes the inserted bytes of a delete-and-insert into `stream`; false
// aborts the operation.
typedef bool (*StreamWriteCB)(Stream* stream, void* context);

// The slots, in this order. A slot named `free` must be called as
// `(vtable->free)(stream)`: firmware sources see `free(` as the heap macro.
typedef struct {
  void (*free)(Stream* stream);
  bool (*eof)(Stream* stream);
  void (*clean)(Stream* stream);
  bool (*seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
  size_t (*tell)(Stream* stream);
  size_t (*size)(Stream* stream);
  size_t (*write)(Stream* stream, const uint8_t* data, size_t size);
  size_t (*read)(Stream* stream, uint8_t* data, size_t size);
  bool (*delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_callback, void* context);
} StreamVTable;

struct Stream {
  const StreamVTable* vtable;
};

// Each call stops the system with a failed check when a stream is null.
void stream_free(Stream* stream);
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);

// stream_seek(stream, 0, StreamOffsetFromStart).
bool stream_rewind(Stream* stream);

// Copies `size` bytes from the current position of `stream_from` to the
// current position of `stream_to`, in 512-byte chunks; returns the bytes
// copied in whole chunks. A short read or write ends the copy and its chunk
// is not counted (nor, after a short read, written).
size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size);

// Rewinds both streams (0 if either rewind fails) and copies the whole
// source. The destination is not truncated: bytes beyond the copy stay.
size_t stream_copy_full(Stream* stream_from, Stream* stream_to);
