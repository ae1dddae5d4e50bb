// The focus timer's constant tables: what its screens choose from by type.
#pragma once

#include <cstdint>

#include "status_app/widgets/transition_overlay/transition_overlay.h"

#define TAVO_ANIMATIONS_PATH "/ext/apps_assets/tavo/animations/"

typedef enum : uint8_t {
  TavoTransitionTypeDefault = 0,
  TavoTransitionTypeAutomatic = 1,
  TavoTransitionTypeSkip = 2,
  TavoTransitionTypeSelect = 3,
  TavoTransitionTypeWork = 4,
  TavoTransitionTypeRest = 5,
  TavoTransitionTypeWorkDone = 6,
  TavoTransitionTypeRestDone = 7,
  TavoTransitionTypeMax = 8,
} TavoTransitionType;

extern const TransitionOverlayPreset tavo_transitions[TavoTransitionTypeMax];
