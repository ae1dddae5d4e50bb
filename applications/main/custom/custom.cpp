/*
 * Creates, runs and frees the custom status application; kCustomShape gives the shared status_app
 * skeleton its scenes, lights and transitions.
 */
#include "custom/custom.h"

#include <cstdlib>

#include "custom/custom_i.h"
#include "custom/scenes/custom_scenes.h"
#include "kova/core/check.h"
#include "kova/core/record.h"

namespace {

// clang-format off
constexpr StatusAppShape kCustomShape = {
    "Custom", custom_scenes, CustomAppSceneIdMax, CUSTOM_IMAGE("header_custom_42x16.bin"),
    custom_status_lights, CustomStatusLightsTypeMax, custom_transitions, CustomTransitionTypeMax,
};
// clang-format on

}  // namespace

CustomApp* custom_alloc(void) {
  auto* app = static_cast<CustomApp*>(malloc(sizeof(CustomApp)));
  status_app_init(app, &kCustomShape, app);
  app->desktop = static_cast<Desktop*>(kova_record_open(RECORD_DESKTOP));
  status_app_start(app);
  return app;
}

// Mirrors custom_alloc in reverse: the desktop record is opened before status_app_start, so it is
// closed after status_app_stop, and the memory goes last.
void custom_free(CustomApp* app) {
  kova_assert(app != nullptr);
  status_app_stop(app);
  kova_record_close(RECORD_DESKTOP);
  status_app_deinit(app);
  free(app);
}

int32_t custom_app(void*) {
  CustomApp* app = custom_alloc();
  status_app_run(app);
  custom_free(app);
  return 0;
}
