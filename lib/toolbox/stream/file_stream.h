// FileStream: a Stream over a storage File, which the stream owns. The
// stream reports storage errors only as short counts and false results; ask
// file_stream_get_error for the FS_Error of the last operation.
#pragma once
#include "storage/client/storage.h"
#include "toolbox/stream/stream.h"

typedef struct {
  Stream stream_base;
  Storage* storage;
  File* file;
} FileStream;

extern const StreamVTable file_stream_vtable;

// Allocates the stream and its File; nothing is opened yet.
Stream* file_stream_alloc(Storage* storage);
// The stream must be a file stream (a failed check otherwise).
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
FS_Error file_stream_get_error(Stream* stream);
