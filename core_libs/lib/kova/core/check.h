// The crash routine, the two checks that end in it, and critical sections.
//
// A programming error stops the whole system: the report goes to the log
// outputs with interrupts disabled, then the processor halts for good (on
// the host the run ends with the platform's crash status).
#pragma once

#include <cstdint>

#define KOVA_CRASH_FATAL ((const char*)0)
#define KOVA_CRASH_ASSERT ((const char*)1)
#define KOVA_CRASH_CHECK ((const char*)2)

// The message word: 0 "Fatal Error", 1 "kova_assert failed",
// 2 "kova_check failed", anything else a text.
[[noreturn]] void __kova_crash_implementation(const char* message);

// The host build also names a failed check on the debug trace (standard
// error there), "kova_check failed: <condition> at <file>:<line>", so that
// tests can tell one check from another; the report itself is unchanged.
#if defined(KOVA_CHECK_SITES)
void __kova_check_site(const char* kind, const char* condition, const char* file, int line);
#define __KOVA_CHECK_SITE(kind, condition_text) __kova_check_site(kind, condition_text, __FILE__, __LINE__)
#else
#define __KOVA_CHECK_SITE(kind, condition_text) ((void)0)
#endif

#define kova_crash(text) __kova_crash_implementation((text) == nullptr ? KOVA_CRASH_FATAL : (text))
#define kova_check(condition)                        \
  do {                                               \
    if (!(condition)) {                              \
      __KOVA_CHECK_SITE("kova_check", #condition);   \
      __kova_crash_implementation(KOVA_CRASH_CHECK); \
    }                                                \
  } while (0)
#define kova_assert(condition)                        \
  do {                                                \
    if (!(condition)) {                               \
      __KOVA_CHECK_SITE("kova_assert", #condition);   \
      __kova_crash_implementation(KOVA_CRASH_ASSERT); \
    }                                                 \
  } while (0)

// Board hook called during the report.
void kova_crash_handler(void);

extern const char* __kova_check_message;
extern uint32_t __kova_check_registers[13];

typedef struct {
  uint32_t isrm;
  bool from_isr;
  bool kernel_running;
} __KovaCriticalInfo;

__KovaCriticalInfo __kova_critical_enter(void);
void __kova_critical_exit(__KovaCriticalInfo info);

#define KOVA_CRITICAL_ENTER() __KovaCriticalInfo __kova_critical_info = __kova_critical_enter()
#define KOVA_CRITICAL_EXIT() __kova_critical_exit(__kova_critical_info)
