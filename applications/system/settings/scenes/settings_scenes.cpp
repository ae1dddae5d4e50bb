#include "settings/scenes/settings_scenes.h"

namespace {

#define SETTINGS_SCENE_ROW(name, data)                                                          \
  constexpr Scene settings_scene_##name = {settings_scene_##name##_on_enter, settings_scene_##name##_on_exit, \
                                           settings_scene_##name##_on_event, data};

SETTINGS_SCENE_ROW(start, sizeof(SettingsSceneStart))
SETTINGS_SCENE_ROW(main, sizeof(SettingsSceneMain))
SETTINGS_SCENE_ROW(sound, sizeof(SettingsSceneSound))
SETTINGS_SCENE_ROW(brightness, sizeof(SettingsSceneBrightness))
SETTINGS_SCENE_ROW(debug_apps, sizeof(SettingsSceneDebugApps))
SETTINGS_SCENE_ROW(reboot, sizeof(SettingsSceneReboot))

#undef SETTINGS_SCENE_ROW

}  // namespace

const Scene* const settings_scenes[SettingsAppSceneCount] = {
    &settings_scene_start,      &settings_scene_main,       &settings_scene_sound,
    &settings_scene_brightness, &settings_scene_debug_apps, &settings_scene_reboot,
};
