/*
 * Implements the stream operations on a storage file. Callers hold a Stream pointer;
 * file_stream_alloc sets its vtable to the one here, and as_file turns the pointer back into the
 * FileStream behind it. Most operations pass straight to a storage call, but seeking adds
 * clamping, and replacing bytes in the middle rewrites the contents through a scratch file.
 * file_stream_open comes after allocation and before any reading or writing.
 */
#include "toolbox/stream/file_stream.h"

#include "kova/core/check.h"
#include "kova/core/string.h"

namespace {

FileStream* as_file(Stream* stream) {
  kova_check(stream);
  // The vtable's address serves as the type tag, so a stream of another kind stops here before the
  // cast.
  kova_check(stream->vtable == &file_stream_vtable);
  return reinterpret_cast<FileStream*>(stream);
}

void file_stream_free(Stream* stream) {
  FileStream* fs = as_file(stream);
  storage_file_free(fs->file);
  free(fs);
}

bool file_stream_eof(Stream* stream) { return storage_file_eof(as_file(stream)->file); }

void file_stream_clean(Stream* stream) {
  File* file = as_file(stream)->file;
  // Truncation cuts at the current position, so the file is emptied only when it stands at the
  // start.
  storage_file_seek(file, 0, true);
  storage_file_truncate(file);
}

bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
  File* file = as_file(stream)->file;
  // The sums below are made in signed 64 bits, so a large negative offset gives a negative target
  // instead of wrapping round.
  const int64_t position = static_cast<int64_t>(storage_file_tell(file));
  const int64_t size = static_cast<int64_t>(storage_file_size(file));
  int64_t target = -1;
  switch (offset_type) {
    case StreamOffsetFromStart: target = offset; break;
    case StreamOffsetFromEnd: target = size + offset; break;
    case StreamOffsetFromCurrent: target = position + offset; break;
  }
  // A target outside the file moves to the nearer end and still returns false: with size 100 and
  // position 90, an offset of +20 stops at 100.
  if (target < 0) {
    storage_file_seek(file, 0, true);
    return false;
  }
  if (target > size) {
    storage_file_seek(file, static_cast<uint32_t>(size), true);
    return false;
  }
  return storage_file_seek(file, static_cast<uint32_t>(target), true);
}

size_t file_stream_tell(Stream* stream) { return storage_file_tell(as_file(stream)->file); }
size_t file_stream_size(Stream* stream) { return storage_file_size(as_file(stream)->file); }

size_t file_stream_write(Stream* stream, const uint8_t* data, size_t size) {
  return storage_file_write(as_file(stream)->file, data, size);
}

size_t file_stream_read(Stream* stream, uint8_t* data, size_t size) {
  return storage_file_read(as_file(stream)->file, data, size);
}

// Builds the new contents in a scratch file, then copies them back. With size 10, position 4, 3
// bytes to delete and a callback that writes 2, the scratch file gets 4 + 2 + 3 = 9 bytes, and the
// stream ends at 6, just after the inserted bytes. Without a callback it only deletes.
bool file_stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, void* context) {
  FileStream* fs = as_file(stream);
  bool result = false;
  Stream* scratch = file_stream_alloc(fs->storage);
  KovaString* name = kova_string_alloc();
  storage_get_next_filename(fs->storage, "/ext", ".scratch", ".pad", name, 255);
  KovaString* path = kova_string_alloc_printf("/ext/%s.pad", kova_string_get_cstr(name));
  kova_string_free(name);
  do {
    if (!file_stream_open(scratch, kova_string_get_cstr(path), FSAM_READ_WRITE, FSOM_CREATE_NEW)) break;
    const size_t position = stream_tell(stream);
    const size_t size = stream_size(stream);
    if (!stream_rewind(stream)) break;
    if (stream_copy(stream, scratch, position) != position) break;
    size_t remaining = size - position;
    // A `delete_size` reaching past the end deletes just what is left.
    const size_t deleted = delete_size < remaining ? delete_size : remaining;
    remaining -= deleted;
    if (write_callback && !write_callback(scratch, context)) break;
    const size_t new_position = stream_tell(scratch);
    // Past the deleted bytes: the stream stands at the old position again.
    if (!stream_seek(stream, static_cast<int32_t>(position + deleted), StreamOffsetFromStart)) break;
    if (stream_copy(stream, scratch, remaining) != remaining) break;
    const size_t new_size = stream_size(scratch);
    if (!stream_rewind(stream) || !stream_rewind(scratch)) break;
    if (stream_copy(scratch, stream, new_size) != new_size) break;
    // The copy back stops at `new_size`; when the contents shrank, the old tail still lies beyond
    // it and is cut here.
    storage_file_truncate(fs->file);
    result = stream_seek(stream, static_cast<int32_t>(new_position), StreamOffsetFromStart);
  } while (false);
  // Each way out of the block above comes through here, so the scratch file is removed on failure
  // as well.
  stream_free(scratch);
  storage_common_remove(fs->storage, kova_string_get_cstr(path));
  kova_string_free(path);
  return result;
}

}  // namespace

// clang-format off
const StreamVTable file_stream_vtable = {
    file_stream_free,  file_stream_eof,   file_stream_clean, file_stream_seek,
    file_stream_tell,  file_stream_size,  file_stream_write, file_stream_read,
    file_stream_delete_and_insert,
};
// clang-format on

Stream* file_stream_alloc(Storage* storage) {
  kova_check(storage);
  auto* fs = static_cast<FileStream*>(malloc(sizeof(FileStream)));
  // malloc leaves the memory unset, so each field has to be filled in here.
  fs->stream_base.vtable = &file_stream_vtable;
  fs->storage = storage;
  fs->file = storage_file_alloc(storage);
  return &fs->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
  return storage_file_open(as_file(stream)->file, path, access_mode, open_mode);
}

FS_Error file_stream_get_error(Stream* stream) { return storage_file_get_error(as_file(stream)->file); }
