// The build-time tables of threads to start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/thread.h"

typedef enum : uint8_t {
  TessandInternalApplicationFlagDefault = 0,
  TessandInternalApplicationFlagInsomniaSafe = 1,
} TessandInternalApplicationFlag;

typedef struct {
  KovaThreadCallback app;
  const char* name;
  const char* appid;
  uint32_t stack_size;
  TessandInternalApplicationFlag flags;
} TessandInternalApplication;

// The services of this build, in start order.
extern const TessandInternalApplication TESSAND_SERVICES[];
extern const size_t TESSAND_SERVICES_COUNT;
