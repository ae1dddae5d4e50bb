/*
 * Holds, as constant tables, what the firmware can start: services, applications in four groups,
 * and functions to call at system start. Rows are filled by position, entry function first, so
 * their values must follow the field order of TessandInternalApplication. The application groups
 * sit in an unnamed namespace and leave it in two ways: as a pointer and a count per group, and
 * gathered in kLoaderAppTables, which TESSAND_LOADER_TABLES hands on together with the start
 * hooks. Both ways read the same arrays, so a row added to a group shows up in both.
 */
#include "firmware_applications_t52/applications.h"

#include <array>

#include "about/about.h"
#include "animation_player/animation_player.h"
#include "apps_menu/apps_menu.h"
#include "audio/audio.h"
#include "back_display/back_display.h"
#include "back_display_test/back_display_test.h"
#include "ble/ble.h"
#include "ble_per_test/ble_per_test.h"
#include "canvas/canvas.h"
#include "cli_intercom/cli_intercom.h"
#include "cli_socket/cli_socket.h"
#include "cli_t52/cli_t52.h"
#include "clock/clock.h"
#include "custom/custom.h"
#include "desktop/desktop.h"
#include "device_name/device_name.h"
#include "dummy/dummy.h"
#include "front_display/front_display.h"
#include "front_display_test/front_display_test.h"
#include "gui/gui.h"
#include "gui_test/gui_test.h"
#include "https_test/https_test.h"
#include "input/input.h"
#include "input_test/input_test.h"
#include "intercom/intercom.h"
#include "light_sensor/light_sensor.h"
#include "light_sensor_test/light_sensor_test.h"
#include "loader/loader.h"
#include "lottie/lottie_service.h"
#include "lottie_player/lottie_player.h"
#include "matter/matter.h"
#include "message/message.h"
#include "mqtt_client/mqtt_client.h"
#include "mqtt_test/mqtt_test.h"
#include "network/network.h"
#include "power/power.h"
#include "power_on/power_on.h"
#include "power_test/power_test.h"
#include "settings/settings.h"
#include "sntp/sntp.h"
#include "soft_off/soft_off.h"
#include "sound/sound.h"
#include "status_bar/status_bar.h"
#include "status_lights/status_lights.h"
#include "storage/client/storage.h"
#include "storage_benchmark/storage_benchmark.h"
#include "supervisor/supervisor.h"
#include "tavo/tavo.h"
#include "toolbox/update_lib/update_leftovers.h"
#include "update_checker/update_checker.h"
#include "usb_network/usb_network.h"
#include "web_server/web_server.h"
#include "wifi/wifi.h"
#include "wifi_adaptive_test/wifi_adaptive_test.h"
#include "wifi_per_test/wifi_per_test.h"

// Each service's thread is started at boot in this order (tessand_init_services).
const TessandInternalApplication TESSAND_SERVICES[] = {
    {cli_intercom_srv, "CliIntercomSrv", "cli_intercom", 2048, TessandInternalApplicationFlagDefault},
    {storage_srv, "StorageSrv", "storage", 8192, TessandInternalApplicationFlagDefault},
    {usb_srv, "USBSrv", "usb_srv", 4096, TessandInternalApplicationFlagDefault},
    {intercom_srv, "IntercomSrv", "intercom", 2048, TessandInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, TessandInternalApplicationFlagDefault},
    {supervisor_start, "Supervisor", "supervisor", 4096, TessandInternalApplicationFlagDefault},
    {input_srv, "InputSrv", "input", 1024, TessandInternalApplicationFlagDefault},
    {back_display_srv, "BackDisplaySrv", "back_display", 4096, TessandInternalApplicationFlagDefault},
    {front_display_srv, "FrontDisplaySrv", "front_display", 4096, TessandInternalApplicationFlagDefault},
    {light_sensor_srv, "LightSensorSrv", "light_sensor", 1024, TessandInternalApplicationFlagDefault},
    {audio_srv, "AudioSrv", "audio", 2048, TessandInternalApplicationFlagDefault},
    {wifi_srv, "WifiSrv", "wifi", 4096, TessandInternalApplicationFlagDefault},
    {loader_srv, "LoaderSrv", "loader", 2048, TessandInternalApplicationFlagDefault},
    {status_lights_srv, "StatusLightsSrv", "status_lights", 1024, TessandInternalApplicationFlagDefault},
    {ble_srv, "BleSrv", "ble", 2048, TessandInternalApplicationFlagDefault},
    {sntp_srv, "SntpSrv", "sntp", 1024, TessandInternalApplicationFlagDefault},
    {mqtt_client_start, "MqttClientSrv", "mqtt_client", 8192, TessandInternalApplicationFlagDefault},
    {web_srv_start, "WebSrv", "web_server", 8192, TessandInternalApplicationFlagDefault},
    {update_checker_srv, "UpdateCheckerSrv", "update_checker", 1024, TessandInternalApplicationFlagDefault},
    {gui_srv, "Gui", "gui", 8192, TessandInternalApplicationFlagDefault},
    {lottie_srv, "LottieSrv", "lottie", 32768, TessandInternalApplicationFlagDefault},
    {status_bar_srv, "StatusBarSrv", "status_bar", 2048, TessandInternalApplicationFlagDefault},
    {desktop_srv, "DesktopSrv", "desktop", 8192, TessandInternalApplicationFlagDefault},
    {matter_srv, "MatterSrv", "matter", 4096, TessandInternalApplicationFlagDefault},
};
// Works because TESSAND_SERVICES is a true array here, not a pointer: total bytes over the bytes
// of one row gives the rows, 24 at present, so a new service needs no second edit. In C++ a const
// at namespace scope is private to its file unless an extern declaration came before it, which
// other files need in order to link to these names.
const size_t TESSAND_SERVICES_COUNT = sizeof(TESSAND_SERVICES) / sizeof(TESSAND_SERVICES[0]);

namespace {
// The loader's application tables. C++ has no empty arrays: a table without
// rows is a std::array of size 0, one with rows
// std::to_array<TessandInternalApplication>({...}).
constexpr auto kApps = std::to_array<TessandInternalApplication>({
    {tavo_app, "Tavo", "tavo", 4096, TessandInternalApplicationFlagDefault},
    {custom_app, "Custom", "custom", 4096, TessandInternalApplicationFlagDefault},
    {clock_app, "Clock", "clock", 2048, TessandInternalApplicationFlagDefault},
    {canvas_app, "Canvas", "canvas", 2048, TessandInternalApplicationFlagDefault},
});
// std::to_array takes the length from the rows, so adding one needs no count to be changed.
// constexpr asks that each value in a row be a constant, which the address of a function is.
constexpr auto kSystemApps = std::to_array<TessandInternalApplication>({
    {message_app, "Message", "message", 2048, TessandInternalApplicationFlagDefault},
    {settings_app, "Settings", "settings", 4096, TessandInternalApplicationFlagDefault},
    {soft_off_app, "Software Power Off", "soft_off", 2048, TessandInternalApplicationFlagDefault},
    {power_on_app, "Power On", "power_on", 2048, TessandInternalApplicationFlagDefault},
    {apps_menu_app, "AppsMenu", "apps_menu", 2048, TessandInternalApplicationFlagDefault},
});
// Listed third in kLoaderAppTables, where TESSAND_LOADER_TABLES also points to it on its own.
constexpr auto kDebugApps = std::to_array<TessandInternalApplication>({
    {about_app, "About", "about", 2048, TessandInternalApplicationFlagDefault},
    {power_test_app, "Power", "power_test", 2048, TessandInternalApplicationFlagDefault},
    {animation_player_app, "AnimationPlayer", "animation_player", 2048, TessandInternalApplicationFlagDefault},
    {lottie_player_app, "Lottie Player", "lottie_player", 4096, TessandInternalApplicationFlagDefault},
    {https_test_app, "HTTPS Test", "https_test", 8192, TessandInternalApplicationFlagDefault},
    {sound_app, "Sound", "sound", 2048, TessandInternalApplicationFlagDefault},
    {input_test_app, "Input Test", "input_test", 2048, TessandInternalApplicationFlagDefault},
    {gui_test_app, "Gui Test", "gui_test", 4096, TessandInternalApplicationFlagDefault},
    {light_sensor_test_app, "LightSensorTest", "light_sensor_test", 2048, TessandInternalApplicationFlagDefault},
    {front_display_test_app, "FrontDisplayTest", "front_display_test", 2048, TessandInternalApplicationFlagDefault},
    {back_display_test, "BackDisplayTest", "back_display_test", 4096, TessandInternalApplicationFlagDefault},
    {storage_benchmark, "StorageBenchmark", "storage_benchmark", 4096, TessandInternalApplicationFlagDefault},
    {ble_per_test_app, "Ble PER Test", "ble_per_test", 2048, TessandInternalApplicationFlagDefault},
    {wifi_per_test_app, "WiFi PER Test", "wifi_per_test", 2048, TessandInternalApplicationFlagDefault},
    {wifi_adaptive_test_app, "WiFi Adaptive Test", "wifi_adaptive_test", 2048, TessandInternalApplicationFlagDefault},
    {mqtt_test_app, "MqttTest", "mqtt_test", 2048, TessandInternalApplicationFlagDefault},
    {dummy_app, "Dummy", "dummy", 2048, TessandInternalApplicationFlagDefault},
});
// std::to_array cannot take an empty list, hence the spelled-out type. data() of an array of size
// 0 may or may not be null and must not be read through, so users have to go by the count of 0.
constexpr std::array<TessandInternalApplication, 0> kSettingsApps{};
}  // namespace

// The first const protects the rows, the second the pointer itself. A plain pointer has lost the
// length, and sizeof would give the pointer's own size, so the count below has to travel with it.
const TessandInternalApplication* const TESSAND_APPS = kApps.data();
// Rows, not bytes: 4 for kApps as it stands.
const size_t TESSAND_APPS_COUNT = kApps.size();
const TessandInternalApplication* const TESSAND_SYSTEM_APPS = kSystemApps.data();
const size_t TESSAND_SYSTEM_APPS_COUNT = kSystemApps.size();
const TessandInternalApplication* const TESSAND_DEBUG_APPS = kDebugApps.data();
const size_t TESSAND_DEBUG_APPS_COUNT = kDebugApps.size();
// With no rows to point at, this may be null or not; test the count, not the pointer, to learn
// whether the group is empty.
const TessandInternalApplication* const TESSAND_SETTINGS_APPS = kSettingsApps.data();
const size_t TESSAND_SETTINGS_APPS_COUNT = kSettingsApps.size();

// Started by the loader in this order, each in a thread of its own.
// clang-format off
const TessandInternalOnStartHook TESSAND_ON_SYSTEM_START[] = {
    cli_on_system_start,
    network_on_system_start,
    cli_socket_on_system_start,
    device_name_startup,
    update_leftovers_on_system_start,
};
// clang-format on
const size_t TESSAND_ON_SYSTEM_START_COUNT = sizeof(TESSAND_ON_SYSTEM_START) / sizeof(TESSAND_ON_SYSTEM_START[0]);

const char* const TESSAND_AUTORUN_APP_NAME = "";

namespace {
// Position matters: TESSAND_LOADER_TABLES picks the debug group as element 2, so a group put in
// ahead of it moves that index. The entries hold pointers into the arrays above, not copies; those
// arrays last as long as the program.
constexpr LoaderAppTable kLoaderAppTables[] = {
    {kSettingsApps.data(), kSettingsApps.size()},
    {kSystemApps.data(), kSystemApps.size()},
    {kDebugApps.data(), kDebugApps.size()},
    {kApps.data(), kApps.size()},
};
}  // namespace

// Filled by position: the group list and its length, the start hooks and their length, a string,
// and a pointer to one group. That pointer leads into the same list (0 settings, 1 system, 2
// debug, 3 kApps), so the debug group can be reached by walking the list or directly. std::size
// reads the lengths from the arrays, 4 groups and 5 hooks now, and refuses to compile if one of
// them is turned into a plain pointer.
const LoaderTables TESSAND_LOADER_TABLES = {
    kLoaderAppTables,    std::size(kLoaderAppTables), TESSAND_ON_SYSTEM_START, std::size(TESSAND_ON_SYSTEM_START), "",
    &kLoaderAppTables[2]};
