// FW Update: asks the update checker for a newer firmware; Ok or Start
// downloads its bundle, checks its SHA-256 against the directory's and
// installs it, which restarts the device. Every failure ends as a text on
// the back display; Back leaves at any time and stops a download, whose
// file the loader removes.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/mutex_hold.h"
#include "kova/core/record.h"
#include "settings/scenes/settings_scenes.h"
#include "storage/client/storage.h"
#include "toolbox/digest/digest_file.h"
#include "toolbox/update_lib/update_fw_tar.h"

#define TAG "SettingsFwUpdate"

namespace {

constexpr uint32_t SceneCustomEventBackPressed = 5;
constexpr uint32_t SceneCustomEventUpdateStatus = 6;
constexpr uint32_t SceneCustomEventDownloadStarted = 7;
constexpr uint32_t SceneCustomEventDownloadDone = 8;
constexpr uint32_t SceneCustomEventInstallationStarted = 9;
constexpr uint32_t SceneCustomEventErrorOccurred = 10;
static_assert(SceneCustomEventBackPressed >= SettingsCustomEventSceneEventsStart);

constexpr const char* kDownloadPath = "/ext/update/upload.tar";
constexpr const char* kUpdateFolder = "/ext/update";
constexpr size_t kLargestInBytes = 2048;
constexpr uint32_t kPostStepMs = 100;
constexpr uint32_t kStopStepMs = 100;
constexpr int kNoCheckerEvent = -1;

// What update_fw_tar_install returned, by status.
constexpr const char* kInstallErrors[] = {
    "Error: install failed",
    "Error: cannot create the update folder",
    "Error: cannot open the bundle",
    "Error: cannot unpack the bundle",
    "Error: no manifest in the bundle",
    "Error: the bundle's manifest is not valid",
    "Error: cannot write the update pointer",
    "Error: install failed",
    "Error: memory card removed",
};

SettingsSceneFwUpdate* data(SettingsApp* app) {
  return static_cast<SettingsSceneFwUpdate*>(scene_manager_get_current_scene_data(app->scene_manager));
}

void set_status(SettingsSceneFwUpdate* scene, const char* text) {
  KovaMutexHold hold(scene->lock);
  kova_string_set_str(scene->fw_status, text);
}

// From the checker's and the loader's threads. A refresh may be dropped
// (the next one draws the same fields); an event that moves the screen on
// waits for room, but in steps, and gives up once the screen is leaving:
// the application's thread then drains nothing and waits for the loader.
void post(SettingsSceneFwUpdate* scene, uint32_t event, bool must_arrive) {
  while (!scene->leaving.load()) {
    if (kova_message_queue_put(scene->app->event_queue, &event, must_arrive ? kPostStepMs : 0) == KovaStatusOk) return;
    if (!must_arrive) return;
  }
}

void release_hold(SettingsSceneFwUpdate* scene) {
  if (!scene->holds_update) return;
  update_hold_give();
  scene->holds_update = false;
}

// ---- The update checker's thread -------------------------------------------

// Its getters are answered by this very thread: the event is only noted
// here, and the application's thread reads the find.
void checker_callback(const void* message, void* context) {
  auto* scene = static_cast<SettingsSceneFwUpdate*>(context);
  scene->checker_event.store(static_cast<const UpdateCheckerEvent*>(message)->type);
  post(scene, SceneCustomEventUpdateStatus, true);
}

// ---- The fetch loader's thread ---------------------------------------------

// A size in "B" up to 2048 bytes, else in (truncated) KiB as "kB".
void size_unit(size_t total, size_t size, size_t* shown, const char** unit) {
  if (total <= kLargestInBytes) {
    *shown = size;
    *unit = "B";
  } else {
    *shown = size / 1024;
    *unit = "kB";
  }
}

void loader_status_callback(const FetchLoaderStatus* status, void* context) {
  auto* scene = static_cast<SettingsSceneFwUpdate*>(context);
  const size_t total = status->total_download_size;
  const size_t received = status->received_download_size;
  scene->progress_value.store(total == 0 ? 0 : static_cast<uint8_t>(received * 100 / total));
  size_t received_shown = 0;
  size_t total_shown = 0;
  const char* received_unit = "B";
  const char* total_unit = "B";
  size_unit(total, received, &received_shown, &received_unit);
  size_unit(total, total, &total_shown, &total_unit);
  {
    KovaMutexHold hold(scene->lock);
    kova_string_printf(scene->fw_status, "%8.2f kB/s, %zu%s/%zu%s", status->speed_bytes_per_sec / 1024.0,
                       received_shown, received_unit, total_shown, total_unit);
  }
  post(scene, SceneCustomEventUpdateStatus, false);
}

// The loader's texts: "Connecting to server..." and its errors ("Error: ...").
void loader_state_callback(const char* text, void* context) {
  auto* scene = static_cast<SettingsSceneFwUpdate*>(context);
  {
    KovaMutexHold hold(scene->lock);
    kova_string_set_str(scene->fw_status, text);
    kova_string_trim(scene->fw_status, " \r\n");
    if (strncmp(text, "Error", 5) == 0) scene->download_failed = true;
  }
  post(scene, SceneCustomEventUpdateStatus, false);
}

void loader_done_callback(void* context) {
  auto* scene = static_cast<SettingsSceneFwUpdate*>(context);
  scene->progress_value.store(0);
  {
    // A failed download keeps its own error on the screen.
    KovaMutexHold hold(scene->lock);
    if (!scene->download_failed) kova_string_set_str(scene->fw_status, "Checking sha256...");
  }
  post(scene, SceneCustomEventDownloadDone, true);
}

// ---- The application's thread ----------------------------------------------

// The GUI thread, with its lock held: posts only.
bool input_callback(const InputEvent* event, void* context) {
  if (event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart)) return false;
  auto* scene = static_cast<SettingsSceneFwUpdate*>(context);
  scene->progress_value.store(0);
  settings_post_custom_event_from_gui(scene->app, SceneCustomEventDownloadStarted);
  return true;
}

// The application's thread: the checker's latest answer, if one came.
void take_checker_event(SettingsSceneFwUpdate* scene) {
  const int type = scene->checker_event.exchange(kNoCheckerEvent);
  if (type == kNoCheckerEvent) return;
  FirmwareUpdateInfo& info = scene->fw_info;
  KovaStringPtr version(kova_string_alloc());
  KovaStringPtr url(kova_string_alloc());
  KovaStringPtr sha256(kova_string_alloc());
  if (type == UpdateCheckerEventNewVersion) {
    update_checker_get_new_version(scene->update_checker, version.get());
    update_checker_get_new_firmware_url(scene->update_checker, url.get());
    update_checker_get_new_firmware_sha256(scene->update_checker, sha256.get());
  }
  KovaMutexHold hold(scene->lock);
  info.is_new_version = false;
  switch (type) {
    case UpdateCheckerEventNewVersion:
      kova_string_set(info.new_fw_version, version.get());
      kova_string_set(info.fw_url, url.get());
      kova_string_set(info.fw_sha256, sha256.get());
      kova_string_set_str(scene->fw_status, "New version, press OK to update");
      info.is_new_version = true;
      break;
    case UpdateCheckerEventNoNewVersion: kova_string_set_str(scene->fw_status, "No new version"); break;
    case UpdateCheckerEventNoWifiConnection: kova_string_set_str(scene->fw_status, "No WiFi connection"); break;
    default: kova_string_set_str(scene->fw_status, "Error checking update"); break;
  }
}

void refresh(SettingsSceneFwUpdate* scene) {
  const uint8_t progress = scene->progress_value.load();
  const bool downloading = progress != 0;
  KovaStringPtr status(kova_string_alloc());
  KovaStringPtr offered(kova_string_alloc());
  {
    KovaMutexHold hold(scene->lock);
    kova_string_set(status.get(), scene->fw_status);
    if (scene->fw_info.is_new_version) kova_string_set(offered.get(), scene->fw_info.new_fw_version);
  }
  gui_lock(scene->app->gui);
  // The offer names what it offers, below the version that runs.
  if (!kova_string_empty(offered.get())) {
    label_set_text_fmt(scene->label_fw_current_version, "Current version: %s\nNew version: %s",
                       kova_string_get_cstr(scene->fw_info.fw_current_version), kova_string_get_cstr(offered.get()));
  }
  for (ProgressBar* bar : {scene->bar_back, scene->bar_front}) {
    widget_set_visible(progress_bar_get_base(bar), downloading);
    progress_bar_set_value(bar, progress);
  }
  widget_set_visible(label_get_base(scene->label_status_back_percent), downloading);
  widget_set_visible(label_get_base(scene->label_status_front_percent), downloading);
  if (downloading) {
    label_set_text(scene->label_status_back, "Downloading");
    label_set_text(scene->label_status_front, "Downloading");
    label_set_text_fmt(scene->label_status_front_percent, "%d%%", progress);
  } else {
    // A download that ended (its error, the digest, the install) is no
    // longer "Downloading".
    label_set_text(scene->label_status_back, "");
    label_set_text(scene->label_status_front, "See back screen");
    label_set_text(scene->label_status_front_percent, "");
  }
  label_set_text_fmt(scene->label_status_back_percent, "%d%%", progress);
  label_set_text(scene->label_fw_name_download, kova_string_get_cstr(status.get()));
  gui_unlock(scene->app->gui);
}

// Only with a newer version known; the download, the check and the install
// are one update operation, which an upload or a console install must not
// share.
void start_download(SettingsSceneFwUpdate* scene) {
  KovaStringPtr url(kova_string_alloc());
  {
    KovaMutexHold hold(scene->lock);
    if (!scene->fw_info.is_new_version || kova_string_empty(scene->fw_info.fw_url)) return;
    kova_string_set(url.get(), scene->fw_info.fw_url);
  }
  if (!fetch_loader_is_processing_done(scene->fw_loader)) {
    fetch_loader_run(scene->fw_loader, kova_string_get_cstr(url.get()), kDownloadPath);  // refused: it says so
    return;
  }
  if (!scene->holds_update && !update_hold_take()) {
    set_status(scene, "Error: Another update is in progress");
    return;
  }
  scene->holds_update = true;
  {
    KovaMutexHold hold(scene->lock);
    scene->download_failed = false;
  }
  storage_simply_mkdir(static_cast<Storage*>(kova_record_open(RECORD_STORAGE)), kUpdateFolder);
  kova_record_close(RECORD_STORAGE);
  if (!fetch_loader_run(scene->fw_loader, kova_string_get_cstr(url.get()), kDownloadPath)) release_hold(scene);
}

// True when the file's digest is the directory's, exactly (letter case too).
bool digest_matches(SettingsSceneFwUpdate* scene) {
  KovaStringPtr expected(kova_string_alloc());
  {
    KovaMutexHold hold(scene->lock);
    if (!scene->fw_info.is_new_version || scene->download_failed) return false;
    kova_string_set(expected.get(), scene->fw_info.fw_sha256);
  }
  KovaStringPtr digest(kova_string_alloc());
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  File* file = storage_file_alloc(storage);
  const bool read = sha256_string_calc_file(file, kDownloadPath, digest.get(), nullptr);
  storage_file_free(file);
  kova_record_close(RECORD_STORAGE);
  return read && kova_string_equal(digest.get(), expected.get());
}

// Returns only when the install failed: the screen says why and Ok may try again.
void install(SettingsSceneFwUpdate* scene) {
  UpdateConfigValidation validation = UpdateConfigValidationOK;
  const UpdateFwTarStatus status = update_fw_tar_install_with_result(kDownloadPath, &validation);
  KOVA_LOG_E(TAG, "Update install failed: %d", static_cast<int>(status));
  if (status == UpdateFwTarStatusErrorValidateManifest && validation >= UpdateConfigValidationNoUpdateKey) {
    // A bundle refused for its signature or its files says which.
    KovaStringPtr text(kova_string_alloc_set_str("Error: "));
    kova_string_cat_str(text.get(), update_config_validation_get_error_str(validation));
    set_status(scene, kova_string_get_cstr(text.get()));
  } else {
    set_status(scene, kInstallErrors[status < std::size(kInstallErrors) ? status : UpdateFwTarStatusErrorUnknown]);
  }
  // Nothing of a refused bundle stays; Ok downloads it again.
  storage_simply_remove(static_cast<Storage*>(kova_record_open(RECORD_STORAGE)), kDownloadPath);
  kova_record_close(RECORD_STORAGE);
  release_hold(scene);
}

void check_digest(SettingsSceneFwUpdate* scene) {
  bool failed = false;
  {
    KovaMutexHold hold(scene->lock);
    failed = scene->download_failed;
  }
  if (failed) {
    release_hold(scene);
    return;
  }
  // The next step goes through the queue without waiting: this thread is
  // the one that drains it. Full, the step runs here.
  uint32_t next = SceneCustomEventErrorOccurred;
  if (digest_matches(scene)) {
    set_status(scene, "Installing...");
    next = SceneCustomEventInstallationStarted;
  } else {
    set_status(scene, "Error: sha256 mismatch");
    release_hold(scene);
  }
  if (settings_post_custom_event_from_gui(scene->app, next)) return;
  refresh(scene);
  if (next == SceneCustomEventInstallationStarted) {
    install(scene);
    refresh(scene);
  }
}

Label* add_label(Widget* parent, const char* text, uint8_t align) {
  Label* label = label_alloc(parent);
  label_set_text(label, text);
  label_set_text_align(label, align);
  return label;
}

ProgressBar* add_bar(Widget* parent) {
  ProgressBar* bar = progress_bar_alloc(parent);
  widget_set_height(progress_bar_get_base(bar), 4);
  return bar;
}

constexpr uint8_t kTextAlignLeft = 1;
constexpr uint8_t kTextAlignRight = 3;

void build_back(SettingsSceneFwUpdate* scene, const char* current_version) {
  scene->back_layout = flex_layout_alloc(scene->app->back_scene_window, FlexLayoutTypeColumn);
  Widget* column = flex_layout_get_base(scene->back_layout);
  // Below the navigation bar: the top padding is what is left of the screen's.
  widget_set_padding(column, 7, 7, 5, 6);
  flex_layout_set_spacing(scene->back_layout, 7);
  Widget* row = widget_alloc(column);
  widget_set_height_content(row);
  scene->label_status_back = add_label(row, "", kTextAlignRight);
  widget_set_size(label_get_base(scene->label_status_back), kWidgetSizeContent, kWidgetSizeContent);
  widget_set_padding(label_get_base(scene->label_status_back), 0, 48, 0, 0);
  widget_set_align(label_get_base(scene->label_status_back), AlignRightMid);
  scene->label_status_back_percent = add_label(row, "0%", kTextAlignRight);
  widget_set_size(label_get_base(scene->label_status_back_percent), kWidgetSizeContent, kWidgetSizeContent);
  widget_set_padding(label_get_base(scene->label_status_back_percent), 0, 10, 0, 0);
  widget_set_align(label_get_base(scene->label_status_back_percent), AlignRightMid);
  scene->image_back = image_alloc(row);
  image_set_source(scene->image_back, SETTINGS_IMAGE("download_12x12.bin"));
  widget_set_align(image_get_base(scene->image_back), AlignRightMid);
  scene->bar_back = add_bar(column);
  scene->label_fw_name_download = add_label(column, "Checking for update...", kTextAlignLeft);
  label_set_text_font_size(scene->label_fw_name_download, LabelFontSizeSmall);
  scene->label_fw_current_version = label_alloc(column);
  label_set_text_font_size(scene->label_fw_current_version, LabelFontSizeSmall);
  label_set_text_fmt(scene->label_fw_current_version, "Current version: %s", current_version);
}

void build_front(SettingsSceneFwUpdate* scene) {
  scene->front_layout = flex_layout_alloc(scene->app->front_scene_window, FlexLayoutTypeColumn);
  Widget* column = flex_layout_get_base(scene->front_layout);
  widget_set_padding(column, 2, 2, 1, 2);
  flex_layout_set_spacing(scene->front_layout, 2);
  Widget* row = widget_alloc(column);
  widget_set_height_content(row);
  scene->label_status_front = add_label(row, "", kTextAlignLeft);
  widget_set_size(label_get_base(scene->label_status_front), kWidgetSizeContent, kWidgetSizeContent);
  widget_set_align(label_get_base(scene->label_status_front), AlignLeftMid);
  scene->label_status_front_percent = add_label(row, "See back screen", kTextAlignRight);
  widget_set_size(label_get_base(scene->label_status_front_percent), kWidgetSizeContent, kWidgetSizeContent);
  widget_set_align(label_get_base(scene->label_status_front_percent), AlignRightMid);
  scene->bar_front = add_bar(column);
}

}  // namespace

void settings_scene_fw_update_on_enter(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneFwUpdate* scene = data(app);
  scene->app = app;
  scene->lock = kova_mutex_alloc(KovaMutexTypeNormal);
  scene->fw_status = kova_string_alloc_set_str("Checking for update...");
  scene->fw_info = {kova_string_alloc(), kova_string_alloc(), kova_string_alloc(), kova_string_alloc(), false};
  scene->progress_value.store(0);
  scene->download_failed = false;
  scene->holds_update = false;
  scene->leaving.store(false);
  scene->checker_event.store(kNoCheckerEvent);
  scene->update_checker = static_cast<UpdateChecker*>(kova_record_open(RECORD_UPDATE_CHECKER));
  update_checker_get_current_version(scene->update_checker, scene->fw_info.fw_current_version);

  gui_lock(app->gui);
  gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_callback, scene);
  settings_show_nav_bar(app, true);
  build_back(scene, kova_string_get_cstr(scene->fw_info.fw_current_version));
  build_front(scene);
  gui_unlock(app->gui);

  refresh(scene);
  scene->fw_loader = fetch_loader_alloc();
  fetch_loader_set_status_callback(scene->fw_loader, loader_status_callback, scene);
  fetch_loader_set_state_callback(scene->fw_loader, loader_state_callback, scene);
  fetch_loader_set_done_callback(scene->fw_loader, loader_done_callback, scene);
  scene->update_checker_subscription =
      kova_pubsub_subscribe(update_checker_get_pubsub(scene->update_checker), checker_callback, scene);
  update_checker_check_update(scene->update_checker);
}

bool settings_scene_fw_update_on_event(const SceneManagerEvent* event, void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneFwUpdate* scene = data(app);
  if (event->type == SceneManagerEventTypeBack) {
    settings_pop_location(app);
    return false;  // the scene manager goes back
  }
  if (event->type != SceneManagerEventTypeCustom) return false;
  switch (event->event) {
    case SceneCustomEventBackPressed: scene_manager_handle_back_event(app->scene_manager); return true;
    case SceneCustomEventDownloadStarted:
      start_download(scene);
      refresh(scene);
      return true;
    case SceneCustomEventDownloadDone:
      refresh(scene);
      // Ok right after the end started the next run: its own end comes later.
      if (!fetch_loader_is_processing_done(scene->fw_loader)) return true;
      check_digest(scene);
      return true;
    case SceneCustomEventInstallationStarted:
      refresh(scene);
      install(scene);
      refresh(scene);
      return true;
    case SceneCustomEventUpdateStatus:
      take_checker_event(scene);
      refresh(scene);
      return true;
    case SceneCustomEventErrorOccurred: refresh(scene); return true;
    default: return false;
  }
}

void settings_scene_fw_update_on_exit(void* context) {
  auto* app = static_cast<SettingsApp*>(context);
  SettingsSceneFwUpdate* scene = data(app);
  // First: a callback waiting for room in the queue (which nothing drains
  // now) gives up, so that neither the unsubscription nor the loader's
  // stop waits on it.
  scene->leaving.store(true);
  gui_lock(app->gui);
  gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_callback);
  flex_layout_free(scene->back_layout);
  flex_layout_free(scene->front_layout);
  gui_unlock(app->gui);
  kova_pubsub_unsubscribe(update_checker_get_pubsub(scene->update_checker), scene->update_checker_subscription);
  kova_record_close(RECORD_UPDATE_CHECKER);

  // A download still running is stopped (the loader removes its file), and
  // the loader is freed only once it has stopped, however long past the
  // forced stop's own wait.
  if (!fetch_loader_is_processing_done(scene->fw_loader)) fetch_loader_forced_done(scene->fw_loader);
  if (!fetch_loader_is_processing_done(scene->fw_loader)) {
    KOVA_LOG_W(TAG, "Waiting for the download to stop");
    while (!fetch_loader_is_processing_done(scene->fw_loader)) kova_delay_ms(kStopStepMs);
  }
  fetch_loader_set_status_callback(scene->fw_loader, nullptr, nullptr);
  fetch_loader_set_state_callback(scene->fw_loader, nullptr, nullptr);
  fetch_loader_set_done_callback(scene->fw_loader, nullptr, nullptr);
  fetch_loader_free(scene->fw_loader);
  scene->fw_loader = nullptr;
  release_hold(scene);

  kova_string_free(scene->fw_status);
  kova_string_free(scene->fw_info.fw_url);
  kova_string_free(scene->fw_info.fw_sha256);
  kova_string_free(scene->fw_info.new_fw_version);
  kova_string_free(scene->fw_info.fw_current_version);
  kova_mutex_free(scene->lock);
}
