// Standard output routing: the C library's character output and input calls
// of the firmware go to the calling thread's own standard output and input.
// So printf in a console command writes into that console's pipe, and the
// same call in a service reaches the log outputs.
//
// How it works. On the device these are the C library's calls under their
// standard names. In the host build the routing under targets/host/heap
// sends the standard calls made in firmware context here; the test
// framework and the host models keep the C library's stdio. Output is
// line-buffered per thread: text without a newline is delivered when a
// newline follows, on fflush(stdout) or when the thread ends. snprintf,
// vsnprintf and sprintf stay the C library's.
#pragma once

#include <cstdarg>
#include <cstdio>

// Formats and writes to the thread's standard output; the character count.
int kova_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int kova_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// The text, then "\n"; the sum of both writes.
int kova_puts(const char* text);
// One byte to the thread's standard output, whatever the stream; the byte.
int kova_putchar(int c);
int kova_putc(int c, FILE* stream);
// The standard output flushes the thread's pending line; always 0.
int kova_fflush(FILE* stream);
// One byte of the thread's standard input, waiting for it; -1 when none came
// or for any stream but the standard input.
int kova_fgetc(FILE* stream);
int kova_getchar(void);

// The character hook of formatted output: one byte to the standard output.
void _putchar(char character);

// The C library's assertion handler: crashes with the failed expression.
extern "C" [[noreturn]] void __assert_func(const char* file, int line, const char* function, const char* expression);
