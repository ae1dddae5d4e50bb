#include "updater/updater_cli.h"

#include <cstdio>
#include <string_view>

#include "cli/args.h"
#include "fetch/fetch.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "kova_hal/kova_hal_nvm.h"
#include "kova_hal/kova_hal_power.h"
#include "storage/client/storage.h"
#include "toolbox/path/path.h"
#include "toolbox/update_lib/update_config.h"
#include "toolbox/update_lib/update_fw_tar.h"
#include "updater/sl_updater/sl_updater.h"

#define TAG "UpdateCli"

namespace {

constexpr uint32_t kResetDelayMs = 100;
// The signature check takes more stack than the command's own thread has:
// it runs in a thread of this size, and the command prints what it found.
constexpr uint32_t kCheckStack = 4096;
constexpr const char* kUpdateFolder = "/ext/update";
constexpr const char* kUploadName = "upload.tar";
// Attempt i of a co-processor upload or probe runs at baud throttle i.
constexpr uint8_t kCoprocessorAttempts = 3;
constexpr uint8_t kStackInstallTimeoutS = 30;
constexpr uint8_t kAppInstallTimeoutS = 15;

void print_usage() {
  puts("Usage:\r");
  printf("update <917|917_ta%s|install|install_tar|install_web> path\r\n",
         kova_hal_nvm_is_flag_set(KovaHalNvmFlagDebug) ? "|917_probe" : "");
}

struct Check {
  const char* path;
  UpdateConfig* config;  // a manifest's check; null: a bundle's install
  UpdateConfigValidation validation;
  UpdateFwTarStatus status;
};

void check_in_thread(Check* check) {
  KovaThread* thread = kova_thread_alloc_ex(
      "UpdateCheck", kCheckStack,
      [](void* context) -> int32_t {
        auto* c = static_cast<Check*>(context);
        if (c->config != nullptr) {
          c->validation = update_config_load(c->config, c->path);
        } else {
          c->status = update_fw_tar_install_with_result(c->path, &c->validation);
        }
        KOVA_LOG_D(TAG, "Update check left %lu of %lu bytes of stack",
                   static_cast<unsigned long>(kova_thread_get_stack_space(kova_thread_get_current_id())),
                   static_cast<unsigned long>(kCheckStack));
        return 0;
      },
      check);
  kova_thread_start(thread);
  kova_thread_join(thread);
  kova_thread_free(thread);
}

void install_manifest(const char* path) {
  printf("Installing update bundle from: %s\r\n", path);
  UpdateConfig* config = update_config_alloc();
  Check check{path, config, UpdateConfigValidationOK, UpdateFwTarStatusSuccess};
  check_in_thread(&check);
  const UpdateConfigValidation valid = check.validation;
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

// Returns only when the bundle was not installed, saying why: a network
// console sees no log.
void install_bundle(const char* path) {
  printf("Installing update bundle from: %s\r\n", path);
  Check check{path, nullptr, UpdateConfigValidationOK, UpdateFwTarStatusSuccess};
  check_in_thread(&check);
  const UpdateFwTarStatus status = check.status;
  if (status == UpdateFwTarStatusErrorValidateManifest) {
    printf("Bundle refused: %s\r\n", update_config_validation_get_error_str(check.validation));
  } else {
    printf("%s\r\n", update_fw_tar_status_get_error_str(status));
  }
  puts("Update failed\r");
}

// An upload or another install may be writing the same files.
bool take_hold() {
  if (update_hold_take()) return true;
  puts("Another update is in progress\r");
  puts("Update failed\r");
  return false;
}

// Downloads the bundle next to where an upload would put it, then installs
// it as a bundle on the card; a download that fails leaves no file.
void install_web(const char* url) {
  printf("Installing update bundle from web: %s\r\n", url);
  KovaStringPtr path(kova_string_alloc());
  path_concat(kUpdateFolder, kUploadName, path.get());
  storage_simply_mkdir(static_cast<Storage*>(kova_record_open(RECORD_STORAGE)), kUpdateFolder);
  kova_record_close(RECORD_STORAGE);
  if (!fetch_download_file(url, kova_string_get_cstr(path.get()))) {
    puts("Failed to download update bundle.\r");
    puts("Update failed\r");
    return;
  }
  install_bundle(kova_string_get_cstr(path.get()));
  // Refused: the downloaded bundle goes too.
  storage_simply_remove(static_cast<Storage*>(kova_record_open(RECORD_STORAGE)), kova_string_get_cstr(path.get()));
  kova_record_close(RECORD_STORAGE);
}

// `context`: the attempt's flag that the end of the upload was told.
void coprocessor_progress(SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
  bool* upload_done = static_cast<bool*>(context);
  if (phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING) {
    printf("Uploading: %d%%\r", percent);
    fflush(stdout);
  } else if (!*upload_done) {
    *upload_done = true;
    puts("\nUpload complete. Awaiting installation...\r");
  }
}

void coprocessor_upload(const char* path, bool is_stack_image) {
  for (uint8_t attempt = 0; attempt < kCoprocessorAttempts; ++attempt) {
    puts("Update in progress\r");
    SlUpdater* updater = sl_updater_alloc();
    bool upload_done = false;
    sl_updater_set_progress_callback(updater, coprocessor_progress, &upload_done);
    const bool done = sl_updater_run(updater, path, is_stack_image,
                                     is_stack_image ? kStackInstallTimeoutS : kAppInstallTimeoutS, attempt);
    sl_updater_free(updater);
    if (done) {
      puts("Update succeeded\r");
      return;
    }
    if (attempt + 1 == kCoprocessorAttempts) {
      puts("Update failed\r");
    } else {
      printf("Update failed, retrying (%d/%d)\r\n", attempt + 1, kCoprocessorAttempts);
    }
  }
}

void coprocessor_probe() {
  KovaStringPtr version(kova_string_alloc());
  for (uint8_t attempt = 0; attempt < kCoprocessorAttempts; ++attempt) {
    puts("Probing...\r");
    SlUpdater* updater = sl_updater_alloc();
    const bool done = sl_update_probe(updater, attempt, version.get());
    sl_updater_free(updater);
    if (done) {
      printf("Success\r\n%s\r\n", kova_string_get_cstr(version.get()));
      return;
    }
    if (attempt + 1 == kCoprocessorAttempts) {
      puts("Probe failed\r");
    } else {
      printf("Probing failed, retrying (%d/%d)\r\n", attempt + 1, kCoprocessorAttempts);
    }
  }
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
    // The probe restarts the co-processor into its boot loader.
    if (!take_hold()) return;
    coprocessor_probe();
    update_hold_give();
    return;
  }
  if (!args_read_string_and_trim(args, path.get())) {
    print_usage();
    return;
  }
  const char* target = kova_string_get_cstr(path.get());
  if (std::string_view(name) == "install") {
    // The pointer file and the boot mode are the other paths' too.
    if (!take_hold()) return;
    install_manifest(target);
    update_hold_give();
  } else if (std::string_view(name) == "install_tar") {
    if (!take_hold()) return;
    install_bundle(target);
    update_hold_give();
  } else if (std::string_view(name) == "install_web") {
    if (!take_hold()) return;
    install_web(target);
    update_hold_give();
  } else if (std::string_view(name) == "917" || std::string_view(name) == "917_ta") {
    // The card's image must not change under the upload.
    if (!take_hold()) return;
    coprocessor_upload(target, std::string_view(name) == "917_ta");
    update_hold_give();
  } else {
    print_usage();
  }
}
