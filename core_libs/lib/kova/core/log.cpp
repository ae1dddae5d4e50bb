/*
 * Builds log lines and passes their bytes to the registered handlers. A message is first filtered
 * by level, then kova_log_print_format sends prefix, text and line end as separate pieces through
 * kova_log_puts and kova_log_tx. The settings, the handler list and the mutex share one static
 * record. kova_log_init must run before handlers are added or lines logged, because it allocates
 * the mutex those calls take.
 */
#include "kova/core/log.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/mutex.h"
#include "kova/core/string.h"

namespace {

struct LogParams {
  KovaLogLevel log_level = KovaLogLevelInfo;
  bool colour = true;
  KovaMutex* mutex = nullptr;
  std::vector<KovaLogHandler> tx_handlers;
};
LogParams kova_log;

struct LevelRow {
  const char* str;
  KovaLogLevel level;
};
// Read in both directions by the two string functions; names must match exactly, in lower case,
// and the output stays untouched when nothing matches.
constexpr LevelRow KOVA_LOG_LEVEL_DESCRIPTIONS[] = {
    {"default", KovaLogLevelDefault}, {"none", KovaLogLevelNone}, {"error", KovaLogLevelError},
    {"warn", KovaLogLevelWarn},       {"info", KovaLogLevelInfo}, {"debug", KovaLogLevelDebug},
    {"trace", KovaLogLevelTrace},
};

struct LevelLook {
  const char* letter;
  const char* colour;
};
LevelLook look_of(KovaLogLevel level) {
  switch (level) {
    case KovaLogLevelError: return {"E", "\033[0;31m"};
    case KovaLogLevelWarn: return {"W", "\033[0;33m"};
    case KovaLogLevelInfo: return {"I", "\033[0;32m"};
    case KovaLogLevelDebug: return {"D", "\033[0;34m"};
    case KovaLogLevelTrace: return {"T", "\033[0;35m"};
    default: return {" ", "\033[0m"};
  }
}

// A handler must not add or remove handlers while it runs: the recursive mutex would let it
// through, and the vector would change under this loop.
void send_to_handlers(const uint8_t* data, size_t size) {
  for (const KovaLogHandler& h : kova_log.tx_handlers) {
    h.callback(data, size, h.context);
  }
}

// The same callback with another context counts as a different handler.
bool handler_equal(const KovaLogHandler& a, const KovaLogHandler& b) {
  return a.callback == b.callback && a.context == b.context;
}

}  // namespace

void kova_log_init(void) {
  kova_log.log_level = KovaLogLevelInfo;
  kova_log.colour = true;
  // Recursive, because kova_log_print_format holds it while kova_log_tx takes it again.
  kova_log.mutex = kova_mutex_alloc(KovaMutexTypeRecursive);
  kova_log.tx_handlers.clear();
}

bool kova_log_add_handler(KovaLogHandler handler) {
  kova_check(handler.callback != nullptr);
  kova_check(kova_mutex_acquire(kova_log.mutex, KovaWaitForever) == KovaStatusOk);
  bool added = true;
  for (const KovaLogHandler& h : kova_log.tx_handlers) {
    if (handler_equal(h, handler)) added = false;
  }
  if (added) kova_log.tx_handlers.push_back(handler);
  kova_mutex_release(kova_log.mutex);
  return added;
}

bool kova_log_remove_handler(KovaLogHandler handler) {
  kova_check(kova_mutex_acquire(kova_log.mutex, KovaWaitForever) == KovaStatusOk);
  bool removed = false;
  for (auto it = kova_log.tx_handlers.begin(); it != kova_log.tx_handlers.end(); ++it) {
    if (handler_equal(*it, handler)) {
      kova_log.tx_handlers.erase(it);
      // The erase invalidates the iterator, so the loop must end here; kova_log_add_handler
      // refuses duplicates, so no second match can remain.
      removed = true;
      break;
    }
  }
  kova_mutex_release(kova_log.mutex);
  return removed;
}

void kova_log_print_format(KovaLogLevel level, const char* tag, const char* format, ...) {
  // Higher numbers are more verbose: at Info (4) a Warn (3) line passes and a Debug (5) line is
  // dropped. At None (1) even Error (2) is dropped.
  if (kova_log.log_level < level) {
    return;
  }
  if (kova_kernel_is_irq_or_masked()) {
    return;  // lines are never logged from interrupts
  }
  // Before the scheduler runs nothing can be waited for, so a line that finds the mutex taken is
  // dropped.
  KovaWait wait = kova_kernel_is_running() ? KovaWaitForever : KovaWaitNever;
  if (kova_mutex_acquire(kova_log.mutex, wait) != KovaStatusOk) {
    return;
  }
  LevelLook look = look_of(level);
  const unsigned long tick = static_cast<unsigned long>(kova_get_tick());
  // The colour ends after the tag, leaving the message in the terminal's default. Without colour,
  // an Info line tagged Gui at tick 1200 begins "1200 [I][Gui] ".
  KovaString* string = kova_log.colour
                           ? kova_string_alloc_printf("%lu %s[%s][%s] \033[0m", tick, look.colour, look.letter, tag)
                           : kova_string_alloc_printf("%lu [%s][%s] ", tick, look.letter, tag);
  kova_log_puts(kova_string_get_cstr(string));
  va_list args;
  va_start(args, format);
  kova_string_vprintf(string, format, args);
  va_end(args);
  kova_log_puts(kova_string_get_cstr(string));
  kova_string_free(string);
  kova_log_puts("\r\n");
  kova_mutex_release(kova_log.mutex);
}

void kova_log_tx(const uint8_t* data, size_t size) {
  if (kova_kernel_is_irq_or_masked()) {
    // An interrupt cannot wait for the mutex, so its data goes out only when nobody holds it and
    // is dropped otherwise.
    if (kova_mutex_get_owner(kova_log.mutex) == nullptr) {
      send_to_handlers(data, size);
    }
    return;
  }
  kova_check(kova_mutex_acquire(kova_log.mutex, KovaWaitForever) == KovaStatusOk);
  send_to_handlers(data, size);
  kova_mutex_release(kova_log.mutex);
}

void kova_log_crash_tx(const char* data, size_t size) {
  send_to_handlers(reinterpret_cast<const uint8_t*>(data), size);
}

void kova_log_puts(const char* text) {
  kova_check(text != nullptr);
  kova_log_tx(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void kova_log_u32_to_text(uint32_t value, bool hex, char* out) {
  uint32_t base = hex ? 16 : 10;
  // The longest value, 4294967295, has ten digits. They come out lowest first and are reversed
  // below: 26 in hex yields 'a', then '1', and ends as "1a".
  char digits[11];
  int n = 0;
  // The test comes last so that 0 still gives one digit.
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = 0;
}

void kova_log_putu32(uint32_t value) {
  char buffer[11];
  kova_log_u32_to_text(value, false, buffer);
  kova_log_puts(buffer);
}

void kova_log_puthex32(uint32_t value) {
  char buffer[11];
  kova_log_u32_to_text(value, true, buffer);
  kova_log_puts(buffer);
}

void kova_log_set_level(KovaLogLevel level) {
  kova_check(level <= KovaLogLevelTrace);
  // Default is stored as Info, so kova_log_get_level never returns Default.
  kova_log.log_level = level == KovaLogLevelDefault ? KovaLogLevelInfo : level;
}

KovaLogLevel kova_log_get_level(void) { return kova_log.log_level; }

void kova_log_set_colour(bool colour) { kova_log.colour = colour; }

bool kova_log_get_colour(void) { return kova_log.colour; }

bool kova_log_level_to_string(KovaLogLevel level, const char** text) {
  for (const LevelRow& row : KOVA_LOG_LEVEL_DESCRIPTIONS) {
    if (row.level == level) {
      *text = row.str;
      return true;
    }
  }
  return false;
}

bool kova_log_level_from_string(const char* text, KovaLogLevel* level) {
  for (const LevelRow& row : KOVA_LOG_LEVEL_DESCRIPTIONS) {
    if (std::strcmp(row.str, text) == 0) {
      *level = row.level;
      return true;
    }
  }
  return false;
}
