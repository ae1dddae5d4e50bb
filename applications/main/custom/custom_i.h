// The custom status application's record and the operations its screens
// share: the status applications' skeleton (status_app.h says how it
// works) with the record "desktop", held while it runs; no engine and no
// settings.
#pragma once

#include <cstdint>

#include "custom/custom_presets.h"
#include "desktop/desktop.h"
#include "status_app/status_app.h"

typedef enum : uint8_t {
  CustomAppSceneIdStart = 0,
  CustomAppSceneIdTimer = 1,
  CustomAppSceneIdSetup = 2,
  CustomAppSceneIdSetupTheme = 3,
  CustomAppSceneIdMax = 4,
} CustomAppSceneId;

struct CustomApp : StatusApp {
  Desktop* desktop;
};

CustomApp* custom_alloc(void);
void custom_free(CustomApp* app);

// The skeleton's operations (status_app.h) under the custom status's names.
constexpr auto custom_send_custom_event = status_app_send_custom_event;
constexpr auto custom_prepare_transition = status_app_prepare_transition;  // a CustomTransitionType
constexpr auto custom_start_transition = status_app_start_transition;
constexpr auto custom_push_location = status_app_push_location;
constexpr auto custom_pop_location = status_app_pop_location;
constexpr auto custom_set_status_lights = status_app_set_status_lights;  // a CustomStatusLightsType
constexpr auto custom_set_matter = status_app_set_matter;
