// Test applications in place of the build's: one row for each application
// the desktop names, each a full-screen colour of its own on the front
// display's Main layer, counting the signals it gets. "power_on" ends at
// once, as the power-on screen does when its first-boot marker exists.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "firmware_applications_t52/applications.h"
#include "loader/loader.h"

struct DesktopAppsProbe {
  std::mutex mutex;
  std::vector<std::string> started;  // names, in start order
  std::string last_args;
  std::atomic<int> about_to_exit{0};
  std::atomic<int> exits{0};
  std::atomic<uint64_t> last_start_ms{0};
  std::atomic<bool> mask_written{false};
};
DesktopAppsProbe& desktop_apps_probe();
void desktop_apps_reset();
std::vector<std::string> desktop_apps_started();
std::string desktop_apps_running();  // the last started, "" before any

// The front colour of application `name` as the frame holds it (blue,
// green, red).
struct DesktopAppColor {
  uint8_t b, g, r;
};
DesktopAppColor desktop_app_color(const std::string& name);

// The tables: settings (none), system, debug (none), main, as the build's.
const LoaderTables* desktop_apps_tables(const TessandInternalOnStartHook* hooks, size_t hook_count);

// The mask animation: 20 frames of 72 x 16 at 100 per second. Frames 0 to 9
// (Down) darken columns from the left, 10 to 19 (Up) from the right; in
// every frame at least one column stays white, so the application shows.
std::vector<uint8_t> desktop_mask_fixture();
// A start hook: writes the fixture where the desktop looks for its mask.
void desktop_apps_write_mask();
