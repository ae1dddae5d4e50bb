// What the core runtime needs of the hardware under it, as one table the
// hardware modules fill in before the core starts (kova_hal_init_core, ahead
// of kova_init: the heap's first block is taken there). The core names no
// hardware module; without a table its first use of one traps.
#pragma once

#include <cstddef>
#include <cstdint>

// Which new threads trace their heap use.
typedef enum : uint8_t {
  KovaHeapTrackModeNone = 0,
  KovaHeapTrackModeMain = 1,  // the applications the loader starts
  KovaHeapTrackModeTree = 2,  // as the thread that makes them
  KovaHeapTrackModeAll = 3,
} KovaHeapTrackMode;

typedef struct {
  // The crash routine: the registers r0..r11 as they are at the call, an
  // exception's name (null when it has none), whether a debugger is
  // attached, the debug connection kept alive in low-power modes, and the
  // halt for good (it never returns).
  void (*save_registers)(uint32_t registers[12]);
  const char* (*exception_name)(uint32_t exception_number);
  bool (*debugger_attached)(void);
  void (*debug_enable)(void);
  void (*halt)(void);
  // One text on the debugger's trace channel, from any context.
  void (*debug_trace)(const char* text);
  // A busy wait on the core's cycle counter.
  void (*delay_us)(uint32_t microseconds);
  // The heap's one region, and the second pool (null and 0 without one).
  void (*heap_region)(void** start, size_t* size_bytes);
  void* (*pool_alloc)(size_t size);
  size_t (*pool_get_free)(void);
  size_t (*pool_get_max_block)(void);
  KovaHeapTrackMode (*heap_track_mode)(void);
  // Time spent in interrupt handlers, for the thread list's shares.
  uint32_t (*isr_time_total)(void);
} KovaHardware;

// The table must outlive the run; a later call replaces it.
void kova_hardware_set(const KovaHardware* hardware);
const KovaHardware* kova_hardware_get(void);
