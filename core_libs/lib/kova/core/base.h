// Shared result and time-out types of the core runtime.
#pragma once

#include <cstddef>
#include <cstdint>

// The negative codes and the reserved value together need 32 bits, so the enum cannot take a
// smaller type.
typedef enum {
  KovaStatusOk = 0,
  KovaStatusError = -1,
  KovaStatusErrorTimeout = -2,
  KovaStatusErrorResource = -3,
  KovaStatusErrorParameter = -4,
  KovaStatusErrorNoMemory = -5,
  KovaStatusErrorISR = -6,
  KovaStatusReserved = 0x7FFFFFFF,
} KovaStatus;

typedef enum : uint32_t {
  KovaWaitNever = 0,
  KovaWaitForever = 0xFFFFFFFFu,
} KovaWait;

typedef enum : uint32_t {
  KovaFlagWaitAny = 0,
  KovaFlagWaitAll = 1,
  KovaFlagNoClear = 2,
  // The errors below equal the KovaStatus codes as unsigned 32-bit values (-6 is 0xFFFFFFFA), so
  // this bit is set in each.
  KovaFlagError = 0x80000000u,
  KovaFlagErrorUnknown = 0xFFFFFFFFu,
  KovaFlagErrorTimeout = 0xFFFFFFFEu,
  KovaFlagErrorResource = 0xFFFFFFFDu,
  KovaFlagErrorParameter = 0xFFFFFFFCu,
  KovaFlagErrorISR = 0xFFFFFFFAu,
} KovaFlag;

typedef enum : uint32_t {
  KovaSignalExit = 0,
  KovaSignalAboutToExit = 1,
  KovaSignalCustom = 100,
} KovaSignal;
