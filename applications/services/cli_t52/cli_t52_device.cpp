// The device's own console commands: information, system control, the
// displays, the status lights, the light sensor, sound and the clock.
#include <cstdio>

#include "audio/audio.h"
#include "back_display/back_display.h"
#include "cli/args.h"
#include "cli/cli_command.h"
#include "cli_intercom/cli_intercom.h"
#include "cli_t52/cli_t52.h"
#include "cli_t52/cli_t52_args.h"
#include "cli_t52/cli_t52_i.h"
#include "device_name/device_name.h"
#include "front_display/front_display.h"
#include "gui/gui.h"
#include "gui/modules/anim_image/anim_image.h"
#include "kova/core/kernel.h"
#include "kova_hal/kova_hal_i2c_config.h"
#include "kova_hal/kova_hal_info.h"
#include "kova_hal/kova_hal_light_sensor.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_rtc.h"
#include "status_lights/status_lights.h"
#include "storage/client/storage.h"

namespace {

// How often a shown image checks the console for its end; a key press can take about this long to
// be noticed.
constexpr uint32_t kShowPollMs = 50;
// Lies outside the 0-100 range, so one byte can carry either a level or "automatic". The assert
// ties it to both displays' own constants, which lets display_brightness use the same value for
// either.
constexpr uint8_t kBrightnessAuto = 255;
static_assert(kBrightnessAuto == kFrontDisplayBrightnessAuto && kBrightnessAuto == kBackDisplayBrightnessAuto);

// The key is padded to 30 characters so that the colons line up.
void print_pair(const char* key, const char* value) { printf("%-30s: %s\r\n", key, value); }

// Adapts print_pair to the callback kova_hal_info_get expects; the flag and the context are not
// needed.
void print_hardware_info(const char* key, const char* value, bool, void*) { print_pair(key, value); }

// ---- device_info --------------------------------------------------------

void cli_command_device_info(PipeSide*, KovaString*, void*) {
  {
    // The scope closes the name's record before the slower exchange over the intercom begins.
    KovaStringPtr name(kova_string_alloc());
    CliRecord<DeviceName> device_name(RECORD_DEVICE_NAME);
    device_name_get(device_name.get(), name.get());
    print_pair("name", kova_string_get_cstr(name.get()));
  }
  kova_hal_info_get(print_hardware_info, '_', nullptr);
  KovaStringPtr answer(kova_string_alloc());
  const bool ok = cli_command_sl_cli_send_command_get_response(answer.get(), "device_info");
  if (ok) printf("%s", kova_string_get_cstr(answer.get()));
  // Printed in both cases, so that a failed exchange can be told from a short answer.
  print_pair("sl_intercom_status", ok ? "ok" : "error");
}

// ---- sysctl -------------------------------------------------------------

void sysctl_usage() {
  printf("Usage:\r\n");
  printf("sysctl <cmd>\r\n");
  printf("Cmd list:\r\n");
  printf("\tdebug - enables or disables debug mode\r\n");
  // The same test guards the command itself in cli_command_sysctl; the two must agree, or the help
  // would list a word that is refused.
  if (kova_hal_nvm_is_flag_set(KovaHalNvmFlagDebug)) {
    printf("\tstorage_bkp_unlock - locks or unlocks backup storage\r\n");
  }
}

// "0" or "1" as the only thing a switch takes.
bool read_switch(KovaString* args, bool* on) {
  int32_t value = 0;
  // A missing number and one such as 2 fail alike, and `on` is written only on success.
  if (!args_read_int_and_trim(args, &value) || (value != 0 && value != 1)) return false;
  *on = value == 1;
  return true;
}

void sysctl_debug(KovaString* args) {
  // Parsing takes text off `args`, so a copy is kept to show the user what was typed.
  const KovaStringPtr given(kova_string_alloc_set(args));
  bool on = false;
  if (!read_switch(args, &on)) {
    cli_print_usage("sysctl debug", kova_string_get_cstr(given.get()), "<1|0>");
  } else if (on) {
    kova_hal_nvm_set_flag(KovaHalNvmFlagDebug);
    printf("Debug enabled.");
  } else {
    kova_hal_nvm_reset_flag(KovaHalNvmFlagDebug);
    printf("Debug disabled.");
  }
  // Runs after the flag is written, because it reads the flag back from NVM. The debug commands
  // appear or vanish at once, without a reboot.
  cli_command_update_debug_mode();
}

void sysctl_storage_bkp_unlock(KovaString* args) {
  const KovaStringPtr given(kova_string_alloc_set(args));
  bool unlock = false;
  if (!read_switch(args, &unlock)) {
    cli_print_usage("sysctl storage_bkp_unlock", kova_string_get_cstr(given.get()), "<1|0>");
    return;
  }
  CliRecord<Storage> storage(RECORD_STORAGE);
  // The storage asks for the opposite sense: "1" unlocks, so read-only becomes false.
  storage_backup_set_readonly(storage.get(), !unlock);
  printf(unlock ? "Backup storage unlocked." : "Backup storage locked.");
}

void cli_command_sysctl(PipeSide*, KovaString* args, void*) {
  KovaStringPtr word(kova_string_alloc());
  if (!args_read_string_and_trim(args, word.get())) {
    sysctl_usage();
  } else if (kova_string_equal_str(word.get(), "debug")) {
    // Without the debug flag this word falls through to the usage text, just as an unknown one
    // does.
    sysctl_debug(args);
  } else if (kova_string_equal_str(word.get(), "storage_bkp_unlock") && kova_hal_nvm_is_flag_set(KovaHalNvmFlagDebug)) {
    sysctl_storage_bkp_unlock(args);
  } else {
    sysctl_usage();
  }
}

// ---- display ------------------------------------------------------------

void display_usage() {
  printf("Incorect arguments\r\nUsage: display <front|back> <action> <action_args>\r\n");
  printf("Actions:\r\n");
  printf("\tshow <path_file> - show image from path_file\r\n");
  printf("\tbrightness <0-100|auto> - set display brightness value or 'auto'\r\n");
}

// Puts a temporary image on the display's system layer and holds the command open until the user
// ends it. The widget is freed on the way out, so nothing stays on the screen.
void display_show(PipeSide* pipe, GuiDisplayId display, KovaString* args) {
  KovaStringPtr path(kova_string_alloc());
  args_read_probably_quoted_string_and_trim(args, path.get());
  // Points into the buffer of `path`, which must stay unchanged as long as `file` is used.
  const char* file = kova_string_get_cstr(path.get());
  {
    // Looking for the file first gives a clear message, and the scope closes the storage before
    // the GUI is opened.
    CliRecord<Storage> storage(RECORD_STORAGE);
    if (!storage_file_exists(storage.get(), file)) {
      printf("Error! File not found '%s'", file);
      return;
    }
  }
  CliRecord<Gui> gui(RECORD_GUI);
  // The image source needs a "C:" prefix that the storage does not: "/ext/a.png" becomes
  // "C:/ext/a.png".
  KovaStringPtr source(kova_string_alloc_printf("C:%s", file));
  // Widgets may be touched only under the GUI lock. It is let go before the wait below, since the
  // GUI could not draw while this command held it.
  gui_lock(gui.get());
  // Above every application's layer.
  Image* image = image_alloc(gui_layer_get_root_widget(gui_get_layer(gui.get(), GuiLayerIdSystem), display));
  const bool shown = image_set_source(image, kova_string_get_cstr(source.get()));
  gui_unlock(gui.get());
  if (shown) {
    // Sends pending text out before the wait, which lasts until Ctrl+C (ETX) arrives or the
    // console closes.
    fflush(stdout);
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) kova_delay_ms(kShowPollMs);
  } else {
    printf("Error! Unable to set '%s' as image source", file);
  }
  // Reached after a failed source too, so the image is freed on both paths, again under the lock.
  gui_lock(gui.get());
  image_free(image);
  gui_unlock(gui.get());
}

void display_brightness(GuiDisplayId display, KovaString* args) {
  // Stays as it is when the argument is exactly "auto".
  uint8_t value = kBrightnessAuto;
  if (!kova_string_equal_str(args, "auto")) {
    // Parsing eats `args`; the copy keeps the typed text for the error message.
    KovaStringPtr text(kova_string_alloc_set(args));
    int32_t number = 0;
    // A negative value is no brightness: as one byte it would read as
    // "automatic" (-1 is 255).
    if (!args_read_int_and_trim(args, &number) || number < 0) {
      printf("Error! Unable to parse '%s' as brightness value ", kova_string_get_cstr(text.get()));
      return;
    }
    if (number > 100)
      printf("Brightness %ld is past the range 0-100 (or auto): set to 100\r\n", static_cast<long>(number));
    // The limit is applied before the narrowing. As one byte 300 would turn into 44, and a typed
    // 255 would mean "automatic"; both become 100.
    value = static_cast<uint8_t>(number > 100 ? 100 : number);
  }
  // The caller passes only front or back, so the other branch can take the back display for
  // granted.
  if (display == GuiDisplayIdFront) {
    CliRecord<FrontDisplaySrv> front(RECORD_FRONT_DISPLAY);
    front_display_set_brightness(front.get(), value);
  } else {
    CliRecord<BackDisplaySrv> back(RECORD_BACK_DISPLAY);
    back_display_set_brightness(back.get(), value);
  }
}

void cli_command_display(PipeSide* pipe, KovaString* args, void*) {
  KovaStringPtr which(kova_string_alloc());
  KovaStringPtr action(kova_string_alloc());
  // The results need no check: a word that is missing matches none of the names below and ends in
  // the usage text.
  args_read_string_and_trim(args, which.get());
  args_read_string_and_trim(args, action.get());
  // Stands for "no such display" until one of the two names matches.
  GuiDisplayId display = GuiDisplayIdMax;
  if (kova_string_equal_str(which.get(), "front")) display = GuiDisplayIdFront;
  if (kova_string_equal_str(which.get(), "back")) display = GuiDisplayIdBack;
  if (display != GuiDisplayIdMax && kova_string_equal_str(action.get(), "show")) {
    display_show(pipe, display, args);
  } else if (display != GuiDisplayIdMax && kova_string_equal_str(action.get(), "brightness")) {
    display_brightness(display, args);
  } else {
    display_usage();
  }
}

// ---- status_lights ------------------------------------------------------

void cli_command_status_lights(PipeSide*, KovaString* args, void*) {
  // Wider than a colour channel, so that 256 or -1 can be seen and refused before it is narrowed
  // to a byte.
  int32_t rgb[3] = {};
  // All three numbers must pass before the lights are touched; "10 20" changes nothing.
  for (int32_t& channel : rgb) {
    if (!args_read_int_and_trim(args, &channel) || channel < 0 || channel > 255) {
      printf("Usage:\r\n");
      printf("status_lights <0-255> <0-255> <0-255>\r\n");
      return;
    }
  }
  Color color{};
  color.r = static_cast<uint8_t>(rgb[0]);
  color.g = static_cast<uint8_t>(rgb[1]);
  color.b = static_cast<uint8_t>(rgb[2]);
  CliRecord<StatusLights> lights(RECORD_STATUS_LIGHTS);
  status_lights_run_preset(lights.get(), StatusLightsPresetStaticColor, color);
}

// ---- light_sensor -------------------------------------------------------

void cli_command_light_sensor(PipeSide*, KovaString*, void*) {
  uint16_t data0 = 0;
  uint16_t data1 = 0;
  float lux = 0;
  // The chain stops at the first failed read, so values are printed only when all three were read.
  if (!kova_hal_light_sensor_read_raw(&kova_hal_i2c_handle_1, KovaHalLightSensorLightWavelength600nm, &data0) ||
      !kova_hal_light_sensor_read_raw(&kova_hal_i2c_handle_1, KovaHalLightSensorLightWavelength840nm, &data1) ||
      !kova_hal_light_sensor_read_lux(&kova_hal_i2c_handle_1, &lux)) {
    printf("Error: Can't reach sensor via I2C.\r\n");
    return;
  }
  printf("data0: %d\r\n", data0);
  printf("data1: %d\r\n", data1);
  printf("lux  : %.2f\r\n", static_cast<double>(lux));
}

// ---- audio --------------------------------------------------------------

void cli_command_audio(PipeSide*, KovaString* args, void*) {
  KovaStringPtr word(kova_string_alloc());
  if (!args_read_string_and_trim(args, word.get())) return;
  if (kova_string_equal_str(word.get(), "start")) {
    KovaStringPtr path(kova_string_alloc());
    if (!args_read_probably_quoted_string_and_trim(args, path.get())) return;
    const char* file = kova_string_get_cstr(path.get());
    // Declared outside the scope so that the storage record is closed again before the audio
    // service is opened.
    bool exists = false;
    {
      CliRecord<Storage> storage(RECORD_STORAGE);
      exists = storage_file_exists(storage.get(), file);
    }
    if (!exists) {
      printf("File %s does not exist\r\n", file);
      return;
    }
    CliRecord<Audio> audio(RECORD_AUDIO);
    if (!audio_play_file(audio.get(), file)) printf("Failed to play file %s\r\n", file);
  } else if (kova_string_equal_str(word.get(), "stop")) {
    CliRecord<Audio> audio(RECORD_AUDIO);
    audio_stop(audio.get());
  } else {
    printf("Invalid command %s\r\n", kova_string_get_cstr(word.get()));
    printf("Usage:\r\n");
    printf("audio start <path>\r\n");
    printf("audio stop\r\n");
  }
}

// ---- date ---------------------------------------------------------------

void print_datetime(const char* prefix, const DateTime& t) {
  // The precision adds leading zeros, so month 3 prints as 03. The order and separators are those
  // cli_date_parse reads, so the printed time can be given back to the "date" command.
  printf("%s%.4d-%.2d-%.2d %.2d:%.2d:%.2d %d", prefix, t.year, t.month, t.day, t.hour, t.minute, t.second, t.weekday);
}

void cli_command_date(PipeSide*, KovaString* args, void*) {
  DateTime datetime{};
  if (kova_string_empty(args)) {
    kova_hal_rtc_get_datetime(&datetime);
    print_datetime("", datetime);
    return;
  }
  const char* text = kova_string_get_cstr(args);
  uint32_t fields[kCliDateFieldCount] = {};
  // Anything below seven is refused, even though some fields are already filled. "1-2-3 4:5" gives
  // 5, because the seconds' colon is missing, and -1 means there was only white space.
  const int count = cli_date_parse(text, fields);
  if (count < static_cast<int>(kCliDateFieldCount)) {
    // The pattern is passed as an argument because its percent signs would be taken as conversions
    // inside the format string.
    printf("Invalid datetime format, use `%s`. sscanf %d %s", "%Y-%m-%d %H:%M:%S %u", count, text);
    return;
  }
  // Catches what the parser lets through, such as a minus sign or a month of 257, before the clock
  // is set.
  if (!cli_date_fields_to_datetime(fields, &datetime)) {
    printf("Invalid datetime data");
    return;
  }
  kova_hal_rtc_set_datetime(&datetime);
  // Read back so that the answer shows what the clock holds, not what was typed.
  kova_hal_rtc_get_datetime(&datetime);
  print_datetime("New datetime is: ", datetime);
}

}  // namespace

// Registers the commands whatever the debug flag says; sysctl tests the flag itself. The tables
// are static, so the names and rules outlive this call, as registered commands do.
void cli_device_commands_init(CliRegistry* registry) {
  static constexpr CliRemoteRule kAllowed = cli_remote_rule(cli_remote_allowed());
  // The debug flag unlocks what cannot be undone; /bkp holds the keys' backup.
  static constexpr CliRemoteWord kSysctlWords[] = {
      {"debug", cli_remote_refused("sysctl debug switches on the commands that wipe the card and write OTP")},
      {"storage_bkp_unlock", cli_remote_refused("sysctl storage_bkp_unlock opens /bkp, the keys' backup, to writes")},
  };
  // The two listed words are refused to a remote caller; any other sysctl text is allowed and only
  // prints the usage.
  static constexpr CliRemoteRule kSysctl = cli_remote_rule(kSysctlWords, cli_remote_allowed());
  struct Row {
    const char* name;
    CliCommandExecuteCallback callback;
    CliRemote remote;
  };
  static constexpr Row kRows[] = {
      {"device_info", cli_command_device_info, kAllowed},
      {"sysctl", cli_command_sysctl, kSysctl},
      {"display", cli_command_display, kAllowed},
      {"status_lights", cli_command_status_lights, kAllowed},
      {"light_sensor", cli_command_light_sensor, kAllowed},
      {"audio", cli_command_audio, kAllowed},
      {"sl_cli", cli_command_sl_cli, kAllowed},
      {"date", cli_command_date, kAllowed},
  };
  for (const Row& row : kRows) {
    cli_registry_add_command_remote(registry, row.name, CliCommandFlagParallelSafe, row.callback, nullptr,
                                    CLI_REGISTRY_DEFAULT_STACK_SIZE, row.remote);
  }
}
