/*
 * Runs the focus timer from allocation to exit on top of the status application skeleton. The
 * engine is created before the settings are loaded, because loaded settings are handed to it,
 * while a failed load takes its defaults and saves them. The skeleton starts last, once engine and
 * settings are both in place.
 */
#include "tavo/tavo.h"

#include <cstdlib>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "tavo/scenes/tavo_scenes.h"
#include "tavo/tavo_i.h"

#define TAG "Tavo"

const TavoStatusLightsPreset tavo_status_lights[TavoStatusLightsTypeMax] = {
    {StatusLightsPresetOff, {.b = 0, .g = 0, .r = 0}},
    {StatusLightsPresetStaticColor, {.b = 0, .g = 0, .r = 150}},
    {StatusLightsPresetStaticColor, {.b = 5, .g = 150, .r = 10}},
};

namespace {

// clang-format off
constexpr StatusAppShape kTavoShape = {
    TAG, tavo_scenes, TavoAppSceneIdMax, TAVO_IMAGE("header_tavo_39x16.bin"),
    tavo_status_lights, TavoStatusLightsTypeMax, tavo_transitions, TavoTransitionTypeMax,
};
// clang-format on

}  // namespace

TavoApp* tavo_alloc(void) {
  auto* app = static_cast<TavoApp*>(malloc(sizeof(TavoApp)));
  status_app_init(app, &kTavoShape, app);
  app->tavo_timer = tavo_timer_alloc();

  if (tavo_settings_load(&app->settings)) {
    tavo_timer_set_config(app->tavo_timer, &app->settings.timer_config);
  } else {
    KOVA_LOG_W(TAG, "Loading default settings");
    // Copies the whole configuration, which also replaces any fields a failed load had already
    // written.
    tavo_timer_get_config(app->tavo_timer, &app->settings.timer_config);
    tavo_settings_save(&app->settings);
  }

  status_app_start(app);
  return app;
}

void tavo_free(TavoApp* app) {
  kova_assert(app != nullptr);
  // The skeleton is stopped before the engine is freed and deinitialised after it, the reverse of
  // tavo_alloc.
  status_app_stop(app);
  tavo_timer_free(app->tavo_timer);
  status_app_deinit(app);
  free(app);
}

int32_t tavo_app(void*) {
  TavoApp* app = tavo_alloc();
  status_app_run(app);
  tavo_free(app);
  return 0;
}

bool tavo_post_custom_event_from_gui(TavoApp* app, uint32_t event) {
  // The zero timeout matters because the caller holds the GUI lock.
  kova_assert(app != nullptr);
  if (kova_message_queue_put(app->event_queue, &event, 0) == KovaStatusOk) return true;
  KOVA_LOG_D(TAG, "Event %lu dropped, queue full", static_cast<unsigned long>(event));
  return false;
}

void tavo_play_sound(TavoApp* app, const char* path) {
  if (!audio_play_file(app->audio, path)) KOVA_LOG_W(TAG, "Sound %s does not play", path);
}
