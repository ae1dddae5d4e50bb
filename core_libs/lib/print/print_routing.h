// Read by every firmware source before its own code (through heap_routing.h):
// the firmware's stdio calls become the per-thread ones of print.h. The C
// library's headers are read first so that their declarations keep the
// library's names.
#pragma once

#include <cstdio>

// Reads glibc's assertion declarations even when NDEBUG is set, so that a
// later <cassert> with NDEBUG cleared does not declare them through the
// renaming below.
#ifdef NDEBUG
#pragma push_macro("NDEBUG")
#undef NDEBUG
#include <assert.h>
#pragma pop_macro("NDEBUG")
#endif
#include <assert.h>

#include "print/print.h"

#define printf(...) kova_printf(__VA_ARGS__)
#define puts(text) kova_puts(text)
#define putchar(c) kova_putchar(c)
#define putc(c, stream) kova_putc(c, stream)
#define fflush(stream) kova_fflush(stream)
#define fgetc(stream) kova_fgetc(stream)
#define getchar() kova_getchar()

// glibc's assert calls __assert_fail; newlib's calls __assert_func itself.
#if defined(__GLIBC__)
#define __assert_fail(expression, file, line, function) __assert_func(file, line, function, expression)
#endif
