/*
 * Formats printf-style text into a temporary string and writes it by its size to the thread's
 * standard output; flushing is a separate call.
 */
#include <cstdarg>

#include "cli/shell/cli_shell_i.h"
#include "kova/core/thread.h"

void cli_shell_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  KovaString* text = kova_string_alloc_vprintf(format, args);
  va_end(args);
  kova_thread_stdout_write(kova_string_get_cstr(text), kova_string_size(text));
  kova_string_free(text);
}

void cli_shell_flush(void) { kova_thread_stdout_flush(); }
