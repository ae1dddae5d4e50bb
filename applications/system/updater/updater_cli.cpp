#include "updater/updater_cli.h"

#include <cstdio>
#include <string_view>

#include "cli/args.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_power.h"
#include "toolbox/update_lib/update_config.h"
#include "toolbox/update_lib/update_fw_tar.h"

namespace {

constexpr uint32_t kResetDelayMs = 100;

void print_usage() {
  puts("Usage:\r");
  printf("update <917|917_ta%s|install|install_tar|install_web> path\r\n",
         kova_hal_nvm_is_flag_set(KovaHalNvmFlagDebug) ? "|917_probe" : "");
}

void install_manifest(const char* path) {
  printf("Installing update bundle from: %s\r\n", path);
  UpdateConfig* config = update_config_alloc();
  const UpdateConfigValidation valid = update_config_load(config, path);
  if (valid != UpdateConfigValidationOK) {
    printf("Failed to load updater configuration: %s\r\n", update_config_validation_get_error_str(valid));
  } else {
    puts("Updater configuration valid\r");
    if (update_config_write_pointer_file(config->storage, path)) {
      printf("Manifest path written to %s\r\n", UPDATE_POINTER_FILE_PATH);
      kova_hal_nvm_set_boot_mode(KovaHalNvmBootModeUpdate);
      puts("Boot mode set to Update. Rebooting...\r");
      fflush(stdout);
      // As the bundle install does: the console gets these lines out first.
      kova_delay_ms(kResetDelayMs);
      kova_hal_power_reset();
    }
    puts("Failed to write manifest path to pointer file.\r");
  }
  update_config_free(config);
}

void install_bundle(const char* path) {
  printf("Installing update bundle from: %s\r\n", path);
  update_fw_tar_install(path);
  puts("Update failed\r");
}

}  // namespace

void update_cli_command(PipeSide*, KovaString* args, void*) {
  KovaStringPtr command(kova_string_alloc());
  KovaStringPtr path(kova_string_alloc());
  if (!args_read_string_and_trim(args, command.get())) {
    print_usage();
    return;
  }
  const char* name = kova_string_get_cstr(command.get());
  if (kova_hal_nvm_is_flag_set(KovaHalNvmFlagDebug) && kova_string_equal_str(command.get(), "917_probe")) {
    puts("Probe failed\r");  // the co-processor's boot loader is not reached in this build
    return;
  }
  if (!args_read_string_and_trim(args, path.get())) {
    print_usage();
    return;
  }
  const char* target = kova_string_get_cstr(path.get());
  if (std::string_view(name) == "install") {
    install_manifest(target);
  } else if (std::string_view(name) == "install_tar") {
    install_bundle(target);
  } else if (std::string_view(name) == "install_web") {
    printf("Installing update bundle from web: %s\r\n", target);
    puts("Update failed\r");  // no download in this build
  } else if (std::string_view(name) == "917" || std::string_view(name) == "917_ta") {
    puts("Update failed\r");  // no co-processor upload in this build
  } else {
    print_usage();
  }
}
