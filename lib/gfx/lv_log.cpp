// Log lines to the program's print callback.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lv_private.h"

// Builds a log line in a stack buffer and passes it to the one registered callback; without a
// callback the message is dropped.
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) { lv_global.log_cb = print_cb; }
void lv_log_add(lv_log_level_t level, const char* format, ...) {
  if (lv_global.log_cb == nullptr || level < 0 || level >= LV_LOG_LEVEL_NONE) return;
  static const char* const names[] = {"Trace", "Info", "Warn", "Error", "User"};
  char line[256];
  int n = snprintf(line, sizeof(line), "[%s] ", names[level]);
  va_list args;
  va_start(args, format);
  // One byte is held back so that a text cut short still leaves room for the newline.
  vsnprintf(line + n, sizeof(line) - size_t(n) - 1, format, args);
  va_end(args);
  size_t len = strlen(line);
  line[len] = '\n';
  line[len + 1] = '\0';
  lv_global.log_cb(level, line);
}
