#include "print/print.h"

#include <cstdarg>
#include <cstring>

#include "kova/core/base.h"
#include "kova/core/check.h"
#include "kova/core/thread.h"

namespace {

int write_bytes(const char* data, size_t size) {
  // An empty write would flush the pending line, which output of nothing
  // must not do.
  if (size == 0) {
    return 0;
  }
  return static_cast<int>(kova_thread_stdout_write(data, size));
}

}  // namespace

int kova_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = kova_vprintf(format, args);
  va_end(args);
  return length;
}

int kova_vprintf(const char* format, va_list args) {
  char small[128];
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(small, sizeof small, format, args);
  if (length < 0) {
    va_end(again);
    return length;
  }
  size_t size = static_cast<size_t>(length);
  if (size < sizeof small) {
    va_end(again);
    write_bytes(small, size);
    return length;
  }
  auto* large = static_cast<char*>(malloc(size + 1));
  vsnprintf(large, size + 1, format, again);
  va_end(again);
  write_bytes(large, size);
  free(large);
  return length;
}

int kova_puts(const char* text) {
  int written = write_bytes(text, std::strlen(text));
  return written + write_bytes("\n", 1);
}

int kova_putchar(int c) {
  char byte = static_cast<char>(c);
  write_bytes(&byte, 1);
  return static_cast<unsigned char>(byte);
}

int kova_putc(int c, FILE*) { return kova_putchar(c); }

int kova_fflush(FILE* stream) {
  if (stream == stdout) {
    kova_thread_stdout_flush();
  } else {
    // Other streams are the C library's own; keep their data moving.
    std::fflush(stream);
  }
  return 0;
}

int kova_fgetc(FILE* stream) {
  if (stream != stdin) {
    return -1;
  }
  char byte = 0;
  if (kova_thread_stdin_read(&byte, 1, KovaWaitForever) == 0) {
    return -1;
  }
  // As unsigned, so that the byte 0xFF is not taken for the end of input.
  return static_cast<unsigned char>(byte);
}

int kova_getchar(void) { return kova_fgetc(stdin); }

void _putchar(char character) { kova_thread_stdout_write(&character, 1); }

extern "C" void __assert_func(const char*, int, const char*, const char* expression) { kova_crash(expression); }
