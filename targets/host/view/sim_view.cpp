#include "view/sim_view.h"

#include <lodepng.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "chip/host_board.h"
#include "chip/host_display_changes.h"
#include "coprocessor/host_coprocessor_lights.h"
#include "kernel/kernel.h"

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
  for (size_t i = 0; i < image.size(); ++i) grey[i] = static_cast<uint8_t>(image[i] * 17);
  return grey;
}

void write(const char* display, uint64_t ms, const std::vector<uint8_t>& pixels, unsigned w, unsigned h,
           LodePNGColorType type) {
  char name[32];
  std::snprintf(name, sizeof name, "/%s-%06llu.png", display, static_cast<unsigned long long>(ms));
  std::string path = g_snapshots.dir + name;
  unsigned status = lodepng::encode(path, pixels, w, h, type, 8);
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
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "not a folder";
    return false;
  }
  g_snapshots = Snapshots{};
  g_snapshots.dir = dir;
  // The first look at device time 0 writes the displays as they start.
  kernel_clock_schedule(0, look, nullptr);
  return true;
}

namespace {

constexpr auto kTerminalPeriod = std::chrono::milliseconds(34);  // under 30 redraws a second
constexpr auto kLightsLook = std::chrono::seconds(1);
constexpr int kFrontLines = kLedMatrixHeight / 2;
constexpr int kBackLines = kSsd1320PanelHeight / 2;
constexpr int kViewLines = kFrontLines + 1 + kBackLines + 1;

struct Rgb {
  uint8_t r, g, b;
};

// One line of half blocks: the upper pixel in the foreground colour, the
// lower one in the background; a colour is written only where it changes
// along the line.
void half_blocks(std::string& out, int width, const std::function<Rgb(int, int)>& pixel, int line) {
  auto colour = [&out](const char* lead, Rgb c) {
    char code[32];
    int n = std::snprintf(code, sizeof code, "\033[%s;2;%d;%d;%dm", lead, c.r, c.g, c.b);
    out.append(code, static_cast<size_t>(n));
  };
  Rgb fg{}, bg{};
  for (int x = 0; x < width; ++x) {
    Rgb top = pixel(x, 2 * line), bottom = pixel(x, 2 * line + 1);
    if (x == 0 || !(top.r == fg.r && top.g == fg.g && top.b == fg.b)) colour("38", top);
    if (x == 0 || !(bottom.r == bg.r && bottom.g == bg.g && bottom.b == bg.b)) colour("48", bottom);
    fg = top;
    bg = bottom;
    out += "\u2580";
  }
  out += "\033[0m\033[K\r\n";
}

// The status lights as they look now, and what the co-processor was told.
struct Lights {
  HostLightsRgb shown;
  std::string text;
  bool operator==(const Lights&) const = default;
};

Lights lights_now() {
  HostCoprocessorLights state = host_coprocessor_lights_state();
  return {host_coprocessor_lights_shown(state, kernel_clock_now_ns()), host_coprocessor_lights_describe(state)};
}

void front_lines(std::string& out, const std::vector<uint8_t>& front) {
  for (int line = 0; line < kFrontLines; ++line) {
    half_blocks(out, kLedMatrixWidth, [&](int x, int y) {
      const uint8_t* p = &front[(y * kLedMatrixWidth + x) * 3];
      return Rgb{p[2], p[1], p[0]};
    }, line);
  }
}

void lights_line(std::string& out, const Lights& lights) {
  char cell[64];
  std::snprintf(cell, sizeof cell, "\033[38;2;%d;%d;%dm\u2588\u2588\u2588\u2588\033[0m ", lights.shown.r, lights.shown.g,
                lights.shown.b);
  out += std::string("Lights ") + cell + lights.text + "\033[K\r\n";
}

void back_lines(std::string& out, const std::vector<uint8_t>& back) {
  for (int line = 0; line < kBackLines; ++line) {
    half_blocks(out, kSsd1320PanelWidth, [&](int x, int y) {
      auto v = static_cast<uint8_t>(back[y * kSsd1320PanelWidth + x] * 17);
      return Rgb{v, v, v};
    }, line);
  }
  out += kSimViewKeyHelp;
  out += "\033[K";
}

// Draws the parts that changed, each from its own first line.
void draw(int fd, const std::vector<uint8_t>* front, const std::vector<uint8_t>* back, const Lights* lights) {
  std::string out = "\0337";  // keep the log's cursor
  if (front != nullptr) {
    out += "\033[1;1H";
    front_lines(out, *front);
  }
  if (lights != nullptr) {
    out += "\033[" + std::to_string(kFrontLines + 1) + ";1H";
    lights_line(out, *lights);
  }
  if (back != nullptr) {
    out += "\033[" + std::to_string(kFrontLines + 2) + ";1H";
    back_lines(out, *back);
  }
  out += "\0338";
  for (size_t at = 0; at < out.size();) {
    ssize_t n = ::write(fd, out.data() + at, out.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

void sim_view_terminal_start(int fd) {
  // The log scrolls below the view.
  char region[32];
  int length = std::snprintf(region, sizeof region, "\033[2J\033[%d;999r\033[%d;1H", kViewLines + 1, kViewLines + 1);
  if (::write(fd, region, static_cast<size_t>(length)) < 0) return;
  std::thread([fd] {
    std::vector<uint8_t> front, back;
    Lights lights{{1, 1, 1}, ""};  // none shown yet
    for (;;) {
      const uint64_t seen = host_display_changes();
      std::vector<uint8_t> f = led_matrix_model_image(host_board_front_display());
      std::vector<uint8_t> b = ssd1320_model_image(host_board_back_display());
      Lights l = lights_now();
      const auto drawn = std::chrono::steady_clock::now();
      const bool front_new = f != front, back_new = b != back, lights_new = l != lights;
      if (front_new || back_new || lights_new) {
        front = std::move(f);
        back = std::move(b);
        lights = std::move(l);
        draw(fd, front_new ? &front : nullptr, back_new ? &back : nullptr, lights_new ? &lights : nullptr);
      }
      // At most one redraw a period; between changes nothing wakes but a
      // moving light, or now and then a look at the lights' state.
      std::this_thread::sleep_until(drawn + kTerminalPeriod);
      if (!sim_view_lights_move(host_coprocessor_lights_state())) {
        host_display_wait(seen, drawn + kLightsLook);
      }
    }
  }).detach();
}
