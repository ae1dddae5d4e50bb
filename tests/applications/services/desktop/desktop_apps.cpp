/*
 * Supplies the loader with small applications and notes in one shared probe what becomes of them.
 * Most table rows start screen_app, which records its start, fills the front display with the
 * colour of its id and waits in an event loop until screen_signal stops it. The functions at the
 * end read or clear the probe, and the list of starts is used under its mutex because the apps run
 * in threads of their own. Besides that, a mask animation is built in memory and written to
 * storage.
 */
#include "desktop_apps.h"

#include <array>
#include <cstring>

#include "desktop/desktop_overlay.h"
#include "gui/gui.h"
#include "gui/modules/anim_image/anim_image_file.h"
#include "gui/modules/widget/widget.h"
#include "kova/core/event_loop.h"
#include "kova/core/kernel.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "storage/client/storage.h"

namespace {

DesktopAppsProbe probe_;

struct Screen {
  KovaEventLoop* loop;
};

// The warning before an exit is only counted and the app goes on; the exit signal itself stops the
// loop, which lets screen_app run its clean-up.
bool screen_signal(uint32_t signal, void*, void* context) {
  auto* screen = static_cast<Screen*>(context);
  if (signal == KovaSignalAboutToExit) {
    ++probe_.about_to_exit;
    return true;
  }
  if (signal == KovaSignalExit) {
    ++probe_.exits;
    kova_event_loop_stop(screen->loop);
    return true;
  }
  return false;
}

int32_t screen_app(void* args) {
  {
    std::lock_guard<std::mutex> lock(probe_.mutex);
    // Several rows share this function, so the id of the running thread is what tells them apart.
    probe_.started.emplace_back(kova_thread_get_appid(kova_thread_get_current_id()));
    probe_.last_args = args != nullptr ? static_cast<const char*>(args) : "";
  }
  probe_.last_start_ms = kova_get_tick();
  auto* gui = static_cast<Gui*>(kova_record_open(RECORD_GUI));
  Screen screen{kova_event_loop_alloc()};
  // The context is a local of this function, which stays valid because the function does not
  // return before the loop has ended.
  kova_thread_set_signal_callback(kova_thread_get_current(), screen_signal, &screen);
  gui_lock(gui);
  Widget* front = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
  widget_set_size(front, kWidgetSizeFull, kWidgetSizeFull);
  const DesktopAppColor c = desktop_app_color(kova_thread_get_appid(kova_thread_get_current_id()));
  widget_set_background_color(front, Color{c.b, c.g, c.r}, 1.0f);
  // Released before the loop starts, or the lock would be held for as long as the app is open.
  gui_unlock(gui);
  kova_event_loop_run(screen.loop);
  gui_lock(gui);
  widget_free(front);
  gui_unlock(gui);
  kova_event_loop_free(screen.loop);
  kova_record_close(RECORD_GUI);
  return 0;
}

// Returns at once without drawing, so it leaves nothing but its entry in the list of starts.
int32_t power_on_app(void*) {
  std::lock_guard<std::mutex> lock(probe_.mutex);
  probe_.started.emplace_back("power_on");
  return 0;
}

constexpr auto kDefault = TessandInternalApplicationFlagDefault;
// desktop_app_color is keyed by the lower-case ids, so a new screen_app row needs an entry there
// or it gets the fallback grey.
const TessandInternalApplication kSystemApps[] = {
    {screen_app, "Message", "message", 2048, kDefault},
    {screen_app, "Settings", "settings", 4096, kDefault},
    {screen_app, "Software Power Off", "soft_off", 2048, kDefault},
    {power_on_app, "Power On", "power_on", 2048, kDefault},
    {screen_app, "AppsMenu", "apps_menu", 2048, kDefault},
};
const TessandInternalApplication kApps[] = {
    {screen_app, "Tavo", "tavo", 4096, kDefault},
    {screen_app, "Custom", "custom", 4096, kDefault},
};
const LoaderAppTable kTables[] = {{kSystemApps, std::size(kSystemApps)}, {kApps, std::size(kApps)}};

}  // namespace

void desktop_apps_write_mask() {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  // Parents come before children, as a directory can only be made inside an existing one.
  for (const char* dir : {"/ext/apps_assets", "/ext/apps_assets/desktop", "/ext/apps_assets/desktop/animations"}) {
    storage_simply_mkdir(storage, dir);
  }
  File* file = storage_file_alloc(storage);
  const std::vector<uint8_t> mask = desktop_mask_fixture();
  // True only if the file opened and every byte was written; a failed open skips the write.
  probe_.mask_written = storage_file_open(file, DESKTOP_MASK_ANIMATION, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
                        storage_file_write(file, mask.data(), mask.size()) == mask.size();
  storage_file_free(file);
  kova_record_close(RECORD_STORAGE);
}

DesktopAppsProbe& desktop_apps_probe() { return probe_; }

// Clears the starts, the arguments and the signal counts, but keeps mask_written and
// last_start_ms.
void desktop_apps_reset() {
  std::lock_guard<std::mutex> lock(probe_.mutex);
  probe_.started.clear();
  probe_.last_args.clear();
  probe_.about_to_exit = 0;
  probe_.exits = 0;
}

std::vector<std::string> desktop_apps_started() {
  std::lock_guard<std::mutex> lock(probe_.mutex);
  return probe_.started;
}

// Answers with the app started last, even if it has ended since, and with an empty string before
// the first start.
std::string desktop_apps_running() {
  std::lock_guard<std::mutex> lock(probe_.mutex);
  return probe_.started.empty() ? "" : probe_.started.back();
}

DesktopAppColor desktop_app_color(const std::string& name) {
  static const std::array<std::pair<const char*, DesktopAppColor>, 6> colors{{
      {"tavo", {0x00, 0x00, 0xFF}},
      {"custom", {0x00, 0xFF, 0x00}},
      {"soft_off", {0xFF, 0x00, 0x00}},
      {"apps_menu", {0xFF, 0xFF, 0x00}},
      {"settings", {0x00, 0xFF, 0xFF}},
      {"message", {0xFF, 0x00, 0xFF}},
  }};
  for (const auto& [n, c] : colors) {
    if (name == n) return c;
  }
  return {0x80, 0x80, 0x80};
}

const LoaderTables* desktop_apps_tables(const TessandInternalOnStartHook* hooks, size_t hook_count) {
  // One static object serves all callers, so a later call also changes what an earlier pointer
  // shows.
  static LoaderTables tables;
  tables = LoaderTables{kTables, std::size(kTables), hooks, hook_count, ""};
  return &tables;
}

std::vector<uint8_t> desktop_mask_fixture() {
  constexpr uint32_t w = 72, h = 16, frames = 20;
  const uint32_t header[7] = {kAnimImageMagic, kAnimImageFormatVersion, 100, 3, w, h, frames};
  // 28 bytes of header and 20 frames of 72 x 16 pixels at 3 bytes give 69148 bytes, all white
  // until the covered pixels are blackened.
  std::vector<uint8_t> file(sizeof header + size_t{w} * h * 3 * frames, 0xFF);
  std::memcpy(file.data(), header, sizeof header);
  for (uint32_t f = 0; f < frames; ++f) {
    // Goes from 70 at frame 0 down to 7 at frame 9, then starts again at 70 for frame 10.
    const uint32_t dark = 70 - (f % 10) * 7;  // columns covered, fewer each frame
    uint8_t* frame = file.data() + sizeof header + size_t{w} * h * 3 * f;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // The first ten frames cover from the left edge, the others from the right: frame 9
        // blackens columns 0 to 6, frame 19 columns 65 to 71.
        const bool covered = f < 10 ? x < dark : x >= w - dark;
        if (covered) std::memset(frame + (y * w + x) * 3, 0, 3);
      }
    }
  }
  return file;
}
