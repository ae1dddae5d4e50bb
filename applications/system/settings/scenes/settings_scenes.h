// The handlers of each settings screen, gathered in settings_scenes.
#pragma once

#include "settings/settings_i.h"

#define SETTINGS_SCENE(name)                                                            \
  void settings_scene_##name##_on_enter(void* context);                                 \
  bool settings_scene_##name##_on_event(const SceneManagerEvent* event, void* context); \
  void settings_scene_##name##_on_exit(void* context);

SETTINGS_SCENE(start)
SETTINGS_SCENE(main)
SETTINGS_SCENE(sound)
SETTINGS_SCENE(brightness)
SETTINGS_SCENE(debug_apps)
SETTINGS_SCENE(reboot)
SETTINGS_SCENE(matter)
SETTINGS_SCENE(matter_pairing)
SETTINGS_SCENE(matter_commission_start)
SETTINGS_SCENE(matter_commission_fail)
SETTINGS_SCENE(matter_commission_done)
SETTINGS_SCENE(connect_wifi)
SETTINGS_SCENE(fw_update)

#undef SETTINGS_SCENE

// The pairing and Connecting screens: a commissioning event replaces the
// current screen with its result; true when the event was one.
bool settings_scene_matter_follow_commissioning(SettingsApp* app, const SceneManagerEvent* event);
