// Calls made from a firmware library; the tests make them on firmware
// threads, where the stdio routing applies.
#pragma once

#include <cstddef>
#include <cstdio>

int fw_printf_pair(const char* label, int value);
int fw_printf_line(const char* text);
int fw_printf_padded(int width);
int fw_puts(const char* text);
int fw_putchar(int c);
int fw_putc(int c, FILE* stream);
int fw_fflush(FILE* stream);
int fw_fflush_stdout();
int fw_fgetc(FILE* stream);
int fw_fgetc_stdin();
int fw_getchar();
int fw_snprintf(char* buffer, size_t size, int value);
int fw_sprintf(char* buffer, int value);
void fw_assert_positive(int value);
