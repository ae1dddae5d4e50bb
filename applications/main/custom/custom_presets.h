// The custom status's constant tables.
#pragma once

#include <cstdint>

#include "status_app/status_app.h"
#include "status_app/widgets/timer_indicator/timer_indicator.h"
#include "status_app/widgets/transition_overlay/transition_overlay.h"

#define CUSTOM_ANIMATION(name) "/ext/apps_assets/custom/animations/" name
// Images are read by the graphics library through its drive letter.
#define CUSTOM_IMAGE(name) "C:/ext/apps_assets/custom/images/" name

typedef enum : uint8_t {
  CustomStatusLightsTypeOff = 0,
  CustomStatusLightsTypeWork = 1,
  CustomStatusLightsTypeMax = 2,
} CustomStatusLightsType;

using CustomStatusLightsPreset = StatusAppLightsPreset;

typedef enum : uint8_t {
  CustomTransitionTypeDefault = 0,
  CustomTransitionTypeSelect = 1,
  CustomTransitionTypeMax = 2,
} CustomTransitionType;

extern const CustomStatusLightsPreset custom_status_lights[CustomStatusLightsTypeMax];
extern const TransitionOverlayPreset custom_transitions[CustomTransitionTypeMax];
// Only WorkBig, the keep-out sign, is ever shown.
extern const TimerIndicatorAnimSources custom_indicator_anim_sources;
