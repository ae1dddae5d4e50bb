/*
 * Thin wrappers around single C library calls; the stdio ones return the library's result
 * unchanged, so a test can check it beside the text.
 */
#include "firmware_side.h"

// Asserts stay on in every build of this file.
#undef NDEBUG
#include <cassert>

int fw_printf_pair(const char* label, int value) { return printf("%s=%d", label, value); }
int fw_printf_line(const char* text) { return printf("%s\n", text); }
int fw_printf_padded(int width) { return printf("%*d\n", width, 7); }
int fw_puts(const char* text) { return puts(text); }
int fw_putchar(int c) { return putchar(c); }
int fw_putc(int c, FILE* stream) { return putc(c, stream); }
int fw_fflush(FILE* stream) { return fflush(stream); }
int fw_fflush_stdout() { return fflush(stdout); }
int fw_fgetc(FILE* stream) { return fgetc(stream); }
int fw_fgetc_stdin() { return fgetc(stdin); }
int fw_getchar() { return getchar(); }
int fw_snprintf(char* buffer, size_t size, int value) { return snprintf(buffer, size, "v%d", value); }
int fw_sprintf(char* buffer, int value) { return sprintf(buffer, "v%d", value); }
// The crash test matches this condition's text, so renaming the parameter or rewording the
// comparison breaks it.
void fw_assert_positive(int value) { assert(value > 0); }
