#include "settings/scenes/settings_scenes.h"

namespace {

// clang-format off
#define SETTINGS_SCENE_ROW(name, data)                                                          \
  constexpr Scene settings_scene_##name = {settings_scene_##name##_on_enter, settings_scene_##name##_on_exit, \
                                           settings_scene_##name##_on_event, data};
// clang-format on

SETTINGS_SCENE_ROW(start, sizeof(SettingsSceneStart))
SETTINGS_SCENE_ROW(main, sizeof(SettingsSceneMain))
SETTINGS_SCENE_ROW(sound, sizeof(SettingsSceneSound))
SETTINGS_SCENE_ROW(brightness, sizeof(SettingsSceneBrightness))
SETTINGS_SCENE_ROW(debug_apps, sizeof(SettingsSceneDebugApps))
SETTINGS_SCENE_ROW(reboot, sizeof(SettingsSceneReboot))
SETTINGS_SCENE_ROW(matter, sizeof(SettingsSceneMatter))
SETTINGS_SCENE_ROW(matter_pairing, sizeof(SettingsSceneMatterPairing))
SETTINGS_SCENE_ROW(matter_commission_start, sizeof(SettingsSceneMatterCommission))
SETTINGS_SCENE_ROW(matter_commission_fail, sizeof(SettingsSceneMatterCommission))
SETTINGS_SCENE_ROW(matter_commission_done, sizeof(SettingsSceneMatterCommission))
SETTINGS_SCENE_ROW(connect_wifi, sizeof(SettingsSceneConnectWifi))
SETTINGS_SCENE_ROW(fw_update, sizeof(SettingsSceneFwUpdate))

#undef SETTINGS_SCENE_ROW

}  // namespace

// clang-format off
const Scene* const settings_scenes[SettingsAppSceneCount] = {
    &settings_scene_start,      &settings_scene_main,       &settings_scene_sound,
    &settings_scene_brightness, &settings_scene_debug_apps, &settings_scene_reboot,
    &settings_scene_matter,     &settings_scene_matter_pairing, &settings_scene_matter_commission_start,
    &settings_scene_matter_commission_fail, &settings_scene_matter_commission_done, &settings_scene_connect_wifi,
    &settings_scene_fw_update,
};
// clang-format on
