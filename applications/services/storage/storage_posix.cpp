/*
 * Backs the C library's low-level file calls with the storage service's file handles. _open
 * allocates and opens a handle, then files it in one system-wide map under a small integer; the
 * other descriptor calls turn that integer back into the handle, and _close frees the handle and
 * its number. storage_posix_api_init must run before them, since both _open and the lookup check
 * for the instance.
 */
#include "storage_posix.h"

#include <cstdarg>
#include <cstring>
#include <map>

#include "kova/core/check.h"
#include "kova/core/log.h"

#define TAG "StoragePosix"

namespace {

struct StoragePosix {
  Storage* storage;
  std::map<uint16_t, File*> files;  // descriptor -> handle
};
StoragePosix* g_posix = nullptr;

// An unknown descriptor fails the check instead of yielding null, so callers use the result
// untested.
File* handle_of(int fd) {
  kova_check(g_posix != nullptr && fd >= 0 && fd <= 0xFFFF);
  auto it = g_posix->files.find(static_cast<uint16_t>(fd));
  kova_check(it != g_posix->files.end());
  return it->second;
}

// Relies on the map iterating in ascending order: the first key that differs from the running
// count marks a gap. Keys 0, 1 and 3 give 2; an empty map gives 0.
uint16_t lowest_free() {
  uint32_t fd = 0;
  for (auto& [used, file] : g_posix->files) {
    if (used != fd) break;
    ++fd;
  }
  kova_check(fd <= 0xFFFF);
  return static_cast<uint16_t>(fd);
}

}  // namespace

void storage_posix_api_init(Storage* storage) {
  // One instance for the system, made once by the service's start.
  kova_check(g_posix == nullptr);
  g_posix = new StoragePosix{storage, {}};
}

extern "C" {

int _open(const char* path, int flags, int) {
  using namespace storage_posix;
  kova_check(g_posix != nullptr && path != nullptr);
  FS_AccessMode access = (flags & kWriteOnly) ? FSAM_WRITE : (flags & kReadWrite) ? FSAM_READ_WRITE : FSAM_READ;
  // Tested in order, so append wins when it is combined with create.
  FS_OpenMode mode = (flags & kAppend)     ? FSOM_OPEN_APPEND
                     : (flags & kCreate)   ? FSOM_CREATE_ALWAYS
                     : (flags & kTruncate) ? FSOM_CREATE_NEW
                                           : FSOM_OPEN_EXISTING;
  File* file = storage_file_alloc(g_posix->storage);
  if (!storage_file_open(file, path, access, mode)) {
    KOVA_LOG_T(TAG, "Failed to open file %s, flags in %d, access_mode %d, open_mode %d, error %d", path, flags, access,
               mode, storage_file_get_error(file));
    storage_file_free(file);
    return -1;
  }
  // Taken only after a successful open, so a failed one uses up no number.
  uint16_t fd = lowest_free();
  g_posix->files[fd] = file;
  KOVA_LOG_T(TAG, "Opened file %s, file %p", path, static_cast<void*>(file));
  return fd;
}

int _close(int fd) {
  File* file = handle_of(fd);
  KOVA_LOG_T(TAG, "close %p", static_cast<void*>(file));
  storage_file_free(file);
  g_posix->files.erase(static_cast<uint16_t>(fd));
  return 0;
}

int _read(int fd, void* buffer, size_t count) {
  File* file = handle_of(fd);
  KOVA_LOG_T(TAG, "read %p, count %d", static_cast<void*>(file), static_cast<int>(count));
  return static_cast<int>(storage_file_read(file, buffer, count));
}

int _write(int fd, const void* buffer, size_t count) {
  File* file = handle_of(fd);
  KOVA_LOG_T(TAG, "write %p, count %d", static_cast<void*>(file), static_cast<int>(count));
  return static_cast<int>(storage_file_write(file, buffer, count));
}

long _lseek(int fd, long pos, int whence) {
  File* file = handle_of(fd);
  KOVA_LOG_T(TAG, "lseek %p, pos %d, whence %d", static_cast<void*>(file), static_cast<int>(pos), whence);
  long long base = 0;
  if (whence == SEEK_CUR) base = static_cast<long long>(storage_file_tell(file));
  if (whence == SEEK_END) base = static_cast<long long>(storage_file_size(file));
  long long target = (whence == SEEK_SET || whence == SEEK_CUR || whence == SEEK_END) ? base + pos : 0;
  // The service seeks by an unsigned 32-bit offset, so the absolute target is worked out first in
  // a wider signed type. With size 100, SEEK_END and pos -10 give 90; pos -101 gives -1 and leaves
  // the position alone.
  if (target < 0 || target > 0xFFFFFFFFll) return -1;
  if (!storage_file_seek(file, static_cast<uint32_t>(target), true)) return -1;
  return static_cast<long>(target);
}

int _fstat(int fd, struct stat* st) {
  File* file = handle_of(fd);
  KOVA_LOG_T(TAG, "fstat %p", static_cast<void*>(file));
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG;
  st->st_size = static_cast<off_t>(storage_file_size(file));
  return 0;
}

// Descriptors here stand for files, so the C library need not treat a stream as a terminal.
int _isatty(int) { return 0; }

// Takes the place of newlib's integer-only formatter when the linker wraps that symbol, sending
// its calls to the full vsnprintf.
int __wrap_sniprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

int __wrap__fflush_r(void*, FILE* stream) { return fflush(stream); }

}  // extern "C"
