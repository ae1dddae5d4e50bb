// The C library's file streams, routed by context (see host_heap.h): in
// firmware context fopen opens the file through the firmware's own
// low-level file calls (_open, _read, _write, _lseek, _close: the storage's
// bridge), as the device's C library does, and the stream the host's C
// library builds around them (fopencookie) serves fread, fwrite, fseek,
// ftell and fclose. Elsewhere fopen is the C library's own.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "heap/host_heap.h"
#include "heap/host_heap_i.h"

const bool host_files_routed = true;

// The firmware's calls, there when the storage's bridge is linked.
extern "C" {
int _open(const char* path, int flags, int mode) __attribute__((weak));
int _close(int fd) __attribute__((weak));
int _read(int fd, void* buffer, size_t count) __attribute__((weak));
int _write(int fd, const void* buffer, size_t count) __attribute__((weak));
long _lseek(int fd, long pos, int whence) __attribute__((weak));
}

namespace {

// The device C library's open flags.
constexpr int kReadOnly = 0x0, kWriteOnly = 0x1, kReadWrite = 0x2, kAppend = 0x8, kCreate = 0x200, kTruncate = 0x400;

// A stream's mode as the C library reads it: -1 for one it does not know.
int open_flags(const char* mode) {
  if (mode == nullptr) return -1;
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': return plus ? kReadWrite : kReadOnly;
    case 'w': return (plus ? kReadWrite : kWriteOnly) | kCreate | kTruncate;
    case 'a': return (plus ? kReadWrite : kWriteOnly) | kCreate | kAppend;
    default: return -1;
  }
}

int descriptor(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

ssize_t stream_read(void* cookie, char* buffer, size_t size) {
  const int n = _read(descriptor(cookie), buffer, size);
  return n < 0 ? -1 : n;
}

ssize_t stream_write(void* cookie, const char* buffer, size_t size) {
  const int n = _write(descriptor(cookie), buffer, size);
  // A short write with nothing written is an error to the C library.
  return n <= 0 && size != 0 ? -1 : n;
}

int stream_seek(void* cookie, off64_t* position, int whence) {
  const long at = _lseek(descriptor(cookie), static_cast<long>(*position), whence);
  if (at < 0) return -1;
  *position = at;
  return 0;
}

int stream_close(void* cookie) { return _close(descriptor(cookie)); }

FILE* firmware_fopen(const char* path, const char* mode) {
  const int flags = open_flags(mode);
  if (flags < 0 || path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (_open == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  const int fd = _open(path, flags, 0666);
  if (fd < 0) {
    errno = ENOENT;
    return nullptr;
  }
  const cookie_io_functions_t calls{stream_read, stream_write, stream_seek, stream_close};
  FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, calls);
  if (stream == nullptr) _close(fd);
  return stream;
}

}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) {
  if (host_heap_firmware_context()) return firmware_fopen(path, mode);
  static const auto host_fopen = reinterpret_cast<FILE* (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "fopen"));
  if (host_fopen == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  return host_fopen(path, mode);
}
