// The handlers of each settings screen, gathered in settings_scenes.
#pragma once

#include "settings/settings_i.h"

#define SETTINGS_SCENE(name)                                                           \
  void settings_scene_##name##_on_enter(void* context);                                \
  bool settings_scene_##name##_on_event(const SceneManagerEvent* event, void* context); \
  void settings_scene_##name##_on_exit(void* context);

SETTINGS_SCENE(start)
SETTINGS_SCENE(main)
SETTINGS_SCENE(sound)
SETTINGS_SCENE(brightness)
SETTINGS_SCENE(debug_apps)
SETTINGS_SCENE(reboot)

#undef SETTINGS_SCENE
