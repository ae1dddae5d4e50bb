// The C library's character output and input calls, abort() and the
// assertion handler, routed by context (see host_heap.h): in firmware
// context to the calling thread's standard output and input (print/print.h)
// and to the crash routine, elsewhere to the C library's own.
// When optimising, the C library's headers define some of these calls
// inline; this file defines them for real.
#ifndef __NO_INLINE__
#define __NO_INLINE__ 1
#endif

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "heap/host_heap.h"
#include "heap/host_heap_i.h"
#include "kova/core/check.h"
#include "print/print.h"

const bool host_stdio_routed = true;

namespace {

// The C library's own call of that name, looked up on first use.
template <typename F>
F next(const char* name) {
  auto* call = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (call == nullptr) {
    static const char kMessage[] = "host stdio: a C library call is missing\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(127);
  }
  return call;
}

#define HOST_CALL(type, name) static const auto host_##name = next<type>(#name)

// abort() inside the crash report must not report again.
thread_local bool t_crashing = false;

bool routed() { return !t_crashing && host_heap_firmware_context(); }

}  // namespace

extern "C" {

int vprintf(const char* format, va_list args) {
  if (routed()) {
    return kova_vprintf(format, args);
  }
  HOST_CALL(int (*)(const char*, va_list), vprintf);
  return host_vprintf(format, args);
}

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vprintf(format, args);
  va_end(args);
  return length;
}

// The fortified forms, for code built with _FORTIFY_SOURCE.
int __vprintf_chk(int flag, const char* format, va_list args) {
  if (routed()) {
    return kova_vprintf(format, args);
  }
  HOST_CALL(int (*)(int, const char*, va_list), __vprintf_chk);
  return host___vprintf_chk(flag, format, args);
}

int __printf_chk(int flag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = __vprintf_chk(flag, format, args);
  va_end(args);
  return length;
}

int puts(const char* text) {
  if (routed()) {
    return kova_puts(text);
  }
  HOST_CALL(int (*)(const char*), puts);
  return host_puts(text);
}

int putchar(int c) {
  if (routed()) {
    return kova_putchar(c);
  }
  HOST_CALL(int (*)(int), putchar);
  return host_putchar(c);
}

int putc(int c, FILE* stream) {
  if (routed()) {
    return kova_putc(c, stream);
  }
  HOST_CALL(int (*)(int, FILE*), putc);
  return host_putc(c, stream);
}

int fflush(FILE* stream) {
  if (stream == stdout && routed()) {
    return kova_fflush(stream);
  }
  HOST_CALL(int (*)(FILE*), fflush);
  return host_fflush(stream);
}

int fgetc(FILE* stream) {
  if (routed()) {
    return kova_fgetc(stream);
  }
  HOST_CALL(int (*)(FILE*), fgetc);
  return host_fgetc(stream);
}

int getc(FILE* stream) {
  if (routed()) {
    return kova_fgetc(stream);
  }
  HOST_CALL(int (*)(FILE*), getc);
  return host_getc(stream);
}

int getchar(void) {
  if (routed()) {
    return kova_getchar();
  }
  HOST_CALL(int (*)(), getchar);
  return host_getchar();
}

void abort(void) noexcept {
  if (routed()) {
    t_crashing = true;
    kova_crash("AbortHandler");
  }
  HOST_CALL(void (*)(), abort);
  host_abort();
  __builtin_unreachable();
}

// glibc's assert; newlib's calls __assert_func, the firmware's handler.
void __assert_fail(const char* expression, const char* file, unsigned int line, const char* function) noexcept {
  if (routed()) {
    t_crashing = true;
    __assert_func(file, static_cast<int>(line), function, expression);
  }
  HOST_CALL(void (*)(const char*, const char*, unsigned int, const char*), __assert_fail);
  host___assert_fail(expression, file, line, function);
  __builtin_unreachable();
}

}  // extern "C"
