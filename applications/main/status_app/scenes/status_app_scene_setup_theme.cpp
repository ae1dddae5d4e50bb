// The theme placeholder behind both applications' setup menus.
#include "kova/core/check.h"
#include "status_app/status_app.h"

namespace {

// The block belongs to whichever scene is current, so the cast holds only inside this scene's own
// handlers.
StatusAppSceneSetupTheme* theme_data(StatusApp* app) {
  return static_cast<StatusAppSceneSetupTheme*>(scene_manager_get_current_scene_data(app->scene_manager));
}

void theme_on_enter(void* context) {
  auto* app = static_cast<StatusApp*>(context);
  auto* scene = theme_data(app);
  gui_lock(app->gui);
  scene->front_label = label_alloc(app->front_window);
  scene->back_label = label_alloc(app->back_window);
  for (Label* label : {scene->front_label, scene->back_label}) {
    label_set_text(label, "Not Implemented");
    widget_set_align(label_get_base(label), AlignCenter);
  }
  gui_unlock(app->gui);
}

// Returning false for Back as well leaves the change of screen to the scene manager; only the
// navigation bar is updated here. status_app_pop_location takes gui_lock itself, so it is not
// held.
bool theme_on_event(const SceneManagerEvent* event, void* context) {
  if (event->type == SceneManagerEventTypeBack) status_app_pop_location(static_cast<StatusApp*>(context));
  return false;
}

void theme_on_exit(void* context) {
  auto* app = static_cast<StatusApp*>(context);
  auto* scene = theme_data(app);
  gui_lock(app->gui);
  label_free(scene->front_label);
  label_free(scene->back_label);
  gui_unlock(app->gui);
  *scene = StatusAppSceneSetupTheme{};
}

}  // namespace

// Enter and exit have the same signature, so swapping them would still compile. The size must be
// that of the type theme_data casts to.
const Scene status_app_scene_setup_theme = {theme_on_enter, theme_on_exit, theme_on_event,
                                            sizeof(StatusAppSceneSetupTheme)};
