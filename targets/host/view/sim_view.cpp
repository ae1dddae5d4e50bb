/*
 * Turns changes of the two displays' model images into PNG files, driven by a kernel clock
 * callback that reschedules itself. sim_view_snapshot_start settles the folder, resets the shared
 * g_snapshots and schedules the first look. Each look compares raw images with those kept there
 * and converts only one that differs.
 */
#include "view/sim_view.h"

#include <lodepng.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/coprocessor/host_coprocessor_lights.h"
#include "board/host_board.h"
#include "kernel/kernel_controller.h"

namespace {

constexpr uint64_t kNsPerMs = 1'000'000;

struct Snapshots {
  std::string dir;
  std::vector<uint8_t> front, back;
  bool failed = false;
};
Snapshots g_snapshots;

// The matrix's frame bytes are blue, green, red: a PNG wants red first.
std::vector<uint8_t> front_rgb(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> rgb(image.size());
  // The bound leaves an incomplete last triple black instead of reading past the end.
  for (size_t i = 0; i + 2 < image.size(); i += 3) {
    rgb[i] = image[i + 2];
    rgb[i + 1] = image[i + 1];
    rgb[i + 2] = image[i];
  }
  return rgb;
}

// Levels 0..15 to 8-bit grey.
std::vector<uint8_t> back_grey(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> grey(image.size());
  // 17 spreads the levels over the whole byte: 15 * 17 = 255.
  for (size_t i = 0; i < image.size(); ++i) grey[i] = static_cast<uint8_t>(image[i] * 17);
  return grey;
}

void write(const char* display, uint64_t ms, const std::vector<uint8_t>& pixels, unsigned w, unsigned h,
           LodePNGColorType type) {
  char name[32];
  // The longest name fits exactly: 11 characters of text, up to 20 digits and the terminating
  // null.
  std::snprintf(name, sizeof name, "/%s-%06llu.png", display, static_cast<unsigned long long>(ms));
  std::string path = g_snapshots.dir + name;
  unsigned status = lodepng::encode(path, pixels, w, h, type, 8);
  // Only the first failure is reported; later snapshots are still tried.
  if (status != 0 && !g_snapshots.failed) {
    g_snapshots.failed = true;
    std::fprintf(stderr, "tavobar-sim: cannot write snapshot %s: %s\n", path.c_str(), lodepng_error_text(status));
  }
}

void look(void*) {
  uint64_t now = kernel_clock_now_ns();
  uint64_t ms = now / kNsPerMs;
  std::vector<uint8_t> front = led_matrix_model_image(host_board_front_display());
  if (front != g_snapshots.front) {
    // Kept before the write, so a failed snapshot is not retried until the image changes again.
    g_snapshots.front = front;
    write("front", ms, front_rgb(front), kLedMatrixWidth, kLedMatrixHeight, LCT_RGB);
  }
  std::vector<uint8_t> back = ssd1320_model_image(host_board_back_display());
  if (back != g_snapshots.back) {
    g_snapshots.back = back;
    write("back", ms, back_grey(back), kSsd1320PanelWidth, kSsd1320PanelHeight, LCT_GREY);
  }
  kernel_clock_schedule(now + kSimViewPeriodMs * kNsPerMs, look, nullptr);
}

}  // namespace

bool sim_view_lights_move(const HostCoprocessorLights& lights) {
  return lights.preset == HostLightsPresetFade || lights.preset == HostLightsPresetRainbowGradient ||
         lights.preset == HostLightsPresetBlink;
}

bool sim_view_snapshot_start(const std::string& dir, std::string* error) {
  // EEXIST also comes for a plain file, so the stat below decides.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "not a folder";
    return false;
  }
  // Empty images make the first look differ, and a new start may report a failure again.
  g_snapshots = Snapshots{};
  g_snapshots.dir = dir;
  // The first look at device time 0 writes the displays as they start.
  kernel_clock_schedule(0, look, nullptr);
  return true;
}
