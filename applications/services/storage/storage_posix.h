// The standard library's low-level file calls on top of the storage client.
// Flags carry the device C library's values.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>

#include "storage/client/storage.h"

// Makes the one bridge over `storage`; the service does so at its start, and
// a second call is a failed check.
void storage_posix_api_init(Storage* storage);

namespace storage_posix {
constexpr int kWriteOnly = 0x1;
constexpr int kReadWrite = 0x2;
constexpr int kAppend = 0x8;
constexpr int kCreate = 0x200;
constexpr int kTruncate = 0x400;
}  // namespace storage_posix

extern "C" {
int _open(const char* path, int flags, int mode);
int _close(int fd);
int _read(int fd, void* buffer, size_t count);
int _write(int fd, const void* buffer, size_t count);
long _lseek(int fd, long pos, int whence);
int _fstat(int fd, struct stat* st);
int _isatty(int fd);
// The C library's integer-only formatted print into a buffer, as the
// system's vsnprintf; and its stream flush for a reentrancy record, as the
// system's fflush. The device's link redirects its C library's own to
// these; the host's C library has neither, so here they are called by name.
int __wrap_sniprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int __wrap__fflush_r(void* reent, FILE* stream);
}
