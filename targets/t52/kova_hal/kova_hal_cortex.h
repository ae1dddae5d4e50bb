// The Cortex-M33 services: cycle-counter delays and deadlines, system reset,
// jumps to another image, halt.
#pragma once

#include <cstdint>

// A deadline on the core's cycle counter. Differences are taken as unsigned
// 32-bit numbers, so a wrap of the counter inside the span is harmless; the
// longest span is 0xFFFFFFFF cycles (26,843,544 us at 160 MHz).
typedef struct {
  uint32_t start;  // the count when it was taken
  uint32_t value;  // its length in cycles
} KovaHalCortexTimer;

typedef enum : uint8_t {
  KovaHalCortexJumpDFU = 0,    // the chip's system bootloader at 0x0BF90000
  KovaHalCortexJumpSRAM = 1,   // an image at 0x20000000
  KovaHalCortexJumpFlash = 2,  // the image at 0x08000000
} KovaHalCortexJumpType;

// Trace block and cycle counter on (from zero), flash prefetch, the
// instruction cache direct-mapped and on.
void kova_hal_cortex_init_early(void);
void kova_hal_cortex_delay_us(uint32_t microseconds);
uint32_t kova_hal_cortex_instructions_per_microsecond(void);
// The core's cycle counter as it stands (it wraps every 2^32 cycles).
uint32_t kova_hal_cortex_cycle_count(void);
KovaHalCortexTimer kova_hal_cortex_timer_get(uint32_t timeout_us);
bool kova_hal_cortex_timer_is_expired(KovaHalCortexTimer timer);
// kova_hal_cortex_timer_is_expired again and again while nothing but an
// interrupt can change what the caller waits for: returns once the timer has
// expired (true) or an interrupt may have run (false), at the time that loop
// would have.
bool kova_hal_cortex_timer_wait(KovaHalCortexTimer timer);
// Every interrupt held off (the core's PRIMASK), until the next image
// starts: for leaving this firmware.
void kova_hal_cortex_disable_irq(void);
[[noreturn]] void kova_hal_cortex_system_reset(void);
[[noreturn]] void kova_hal_cortex_jump(KovaHalCortexJumpType type);
// The general registers r0..r11 as they are at the call (the crash report's
// register dump).
void kova_hal_cortex_save_registers(uint32_t registers[12]);
// Whether a debugger is attached (the core's debug-enable status).
bool kova_hal_cortex_debugger_attached(void);
// Sleeps for good with interrupts disabled.
[[noreturn]] void kova_hal_cortex_halt(void);
