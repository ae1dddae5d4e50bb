// The log: formatted, levelled, tagged lines handed to a list of output
// handlers, under a recursive mutex that keeps lines whole.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
  KovaLogLevelDefault = 0,
  KovaLogLevelNone = 1,
  KovaLogLevelError = 2,
  KovaLogLevelWarn = 3,
  KovaLogLevelInfo = 4,
  KovaLogLevelDebug = 5,
  KovaLogLevelTrace = 6,
} KovaLogLevel;

typedef void (*KovaLogHandlerCallback)(const uint8_t* data, size_t size, void* context);
typedef struct {
  KovaLogHandlerCallback callback;
  void* context;
} KovaLogHandler;

void kova_log_init(void);
bool kova_log_add_handler(KovaLogHandler handler);
bool kova_log_remove_handler(KovaLogHandler handler);
void kova_log_print_format(KovaLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void kova_log_tx(const uint8_t* data, size_t size);
void kova_log_puts(const char* text);
void kova_log_putu32(uint32_t value);
void kova_log_puthex32(uint32_t value);
void kova_log_set_level(KovaLogLevel level);
// Whether lines carry the level's colour (on after init). The board turns
// them off when the log port's far end is no terminal.
void kova_log_set_colour(bool colour);
bool kova_log_get_colour(void);
KovaLogLevel kova_log_get_level(void);
bool kova_log_level_to_string(KovaLogLevel level, const char** text);
bool kova_log_level_from_string(const char* text, KovaLogLevel* level);
// Writes the value as text (decimal, or lower-case hex without leading
// zeros) into `out`, which holds at least 11 bytes; shared with the crash report.
void kova_log_u32_to_text(uint32_t value, bool hex, char* out);
// The crash report's path: straight to the handlers, whoever holds the mutex.
void kova_log_crash_tx(const char* data, size_t size);

#define KOVA_LOG_E(tag, ...) kova_log_print_format(KovaLogLevelError, tag, __VA_ARGS__)
#define KOVA_LOG_W(tag, ...) kova_log_print_format(KovaLogLevelWarn, tag, __VA_ARGS__)
#define KOVA_LOG_I(tag, ...) kova_log_print_format(KovaLogLevelInfo, tag, __VA_ARGS__)
#define KOVA_LOG_D(tag, ...) kova_log_print_format(KovaLogLevelDebug, tag, __VA_ARGS__)
#define KOVA_LOG_T(tag, ...) kova_log_print_format(KovaLogLevelTrace, tag, __VA_ARGS__)
