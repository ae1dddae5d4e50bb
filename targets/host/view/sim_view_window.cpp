#include <SDL.h>
#include <lodepng.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/coprocessor/host_coprocessor_keys.h"
#include "board/coprocessor/host_coprocessor_lights.h"
#include "board/host_board.h"
#include "board/host_display_changes.h"
#include "kernel/kernel_controller.h"
#include "view/sim_view.h"

namespace {

constexpr int kScale = kSimViewWindowScale;
constexpr SimViewRect kFront = kSimViewWindowFront;
constexpr SimViewRect kLights = kSimViewWindowLights;
constexpr SimViewRect kBack = kSimViewWindowBack;
constexpr int kWidth = kSimViewWindowWidth;
constexpr int kHeight = kSimViewWindowHeight;

constexpr auto kPeriod = std::chrono::milliseconds(34);  // under 30 redraws a second
constexpr auto kShotWait = std::chrono::minutes(2);      // a guard: the shot is the event
constexpr auto kLightsLook = std::chrono::seconds(1);    // the lights' state, between display changes

struct Window {
  SDL_Window* window = nullptr;
  uint32_t shot_event = 0;
  uint32_t change_event = 0;                // a display changed (from the models' thread)
  std::atomic<bool> change_pending{false};  // one such event in the queue at a time
  bool changed = true;
  std::string shot_path;  // TAVOBAR_SIM_WINDOW_SHOT: the test hook
  void (*on_close)() = nullptr;
  std::vector<uint32_t> canvas = std::vector<uint32_t>(kWidth * kHeight, kSimViewWindowBackground);
  std::vector<uint8_t> front, back;  // the images on the screen
  HostLightsRgb lights{0, 0, 0};     // the status lights' colour as shown
  HostCoprocessorKeyDecoder keys;
  KernelInputSource source{};
  std::mutex m;
  std::condition_variable cv;
  bool shot_done = false;
};
Window* g_window = nullptr;

void fill(Window& w, const SimViewRect& r, int px, int py, uint32_t argb) {
  for (int dy = 0; dy < kScale; ++dy) {
    uint32_t* row = &w.canvas[(r.y + py * kScale + dy) * kWidth + r.x + px * kScale];
    std::fill(row, row + kScale, argb);
  }
}

void paint(Window& w) {
  for (int y = 0; y < kLedMatrixHeight; ++y) {
    for (int x = 0; x < kLedMatrixWidth; ++x) {
      const uint8_t* p = &w.front[(y * kLedMatrixWidth + x) * 3];  // blue, green, red
      fill(w, kFront, x, y, 0xFF000000u | p[2] << 16 | p[1] << 8 | p[0]);
    }
  }
  for (int y = 0; y < kSsd1320PanelHeight; ++y) {
    for (int x = 0; x < kSsd1320PanelWidth; ++x) {
      const uint32_t v = w.back[y * kSsd1320PanelWidth + x] * 17u;
      fill(w, kBack, x, y, 0xFF000000u | v << 16 | v << 8 | v);
    }
  }
  const uint32_t lights = 0xFF000000u | w.lights.r << 16 | w.lights.g << 8 | w.lights.b;
  for (int y = kLights.y; y < kLights.y + kLights.h; ++y) {
    std::fill(&w.canvas[y * kWidth + kLights.x], &w.canvas[y * kWidth + kLights.x + kLights.w], lights);
  }
}

// Onto the window's own surface, whatever its pixel format.
void show(Window& w) {
  SDL_Surface* target = SDL_GetWindowSurface(w.window);
  SDL_Surface* source =
      SDL_CreateRGBSurfaceWithFormatFrom(w.canvas.data(), kWidth, kHeight, 32, kWidth * 4, SDL_PIXELFORMAT_ARGB8888);
  if (target == nullptr || source == nullptr) {
    SDL_FreeSurface(source);
    return;
  }
  SDL_BlitSurface(source, nullptr, target, nullptr);
  SDL_FreeSurface(source);
  SDL_UpdateWindowSurface(w.window);
}

// What the window shows, read back from its surface, as an RGBA PNG.
void write_shot(Window& w) {
  SDL_Surface* target = SDL_GetWindowSurface(w.window);
  SDL_Surface* rgba = target != nullptr ? SDL_ConvertSurfaceFormat(target, SDL_PIXELFORMAT_RGBA32, 0) : nullptr;
  if (rgba == nullptr) {
    std::fprintf(stderr, "tavobar-sim: cannot read the window back: %s\n", SDL_GetError());
    return;
  }
  std::vector<uint8_t> pixels(static_cast<size_t>(rgba->w) * rgba->h * 4);
  for (int y = 0; y < rgba->h; ++y) {
    const auto* row = static_cast<const uint8_t*>(rgba->pixels) + y * rgba->pitch;
    std::copy(row, row + rgba->w * 4, pixels.begin() + static_cast<ptrdiff_t>(y) * rgba->w * 4);
  }
  const unsigned status = lodepng::encode(w.shot_path, pixels, rgba->w, rgba->h, LCT_RGBA, 8);
  if (status != 0)
    std::fprintf(stderr, "tavobar-sim: cannot write %s: %s\n", w.shot_path.c_str(), lodepng_error_text(status));
  SDL_FreeSurface(rgba);
}

// Looks at the models; true when an image or the lights changed.
bool look(Window& w) {
  std::vector<uint8_t> front = led_matrix_model_image(host_board_front_display());
  std::vector<uint8_t> back = ssd1320_model_image(host_board_back_display());
  const HostLightsRgb lights = host_coprocessor_lights_shown(host_coprocessor_lights_state(), kernel_clock_now_ns());
  if (front == w.front && back == w.back && lights == w.lights) return false;
  w.front = std::move(front);
  w.back = std::move(back);
  w.lights = lights;
  return true;
}

// The keys as the terminal sends them, so both views share one key map.
void key(Window& w, const SDL_KeyboardEvent& e) {
  if (e.keysym.sym == SDLK_c && (e.keysym.mod & KMOD_CTRL) != 0) {
    w.on_close();
    return;
  }
  const char* bytes = nullptr;
  switch (e.keysym.sym) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: bytes = "\r"; break;
    case SDLK_BACKSPACE: bytes = "\x7f"; break;
    case SDLK_UP: bytes = "\033[A"; break;
    case SDLK_DOWN: bytes = "\033[B"; break;
    default: return;  // printable keys come as text
  }
  host_coprocessor_keys_feed(&w.keys, bytes, std::strlen(bytes));
}

void handle(Window& w, const SDL_Event& e, bool* redraw) {
  switch (e.type) {
    case SDL_QUIT: w.on_close(); break;
    case SDL_KEYDOWN: key(w, e.key); break;
    case SDL_TEXTINPUT: host_coprocessor_keys_feed(&w.keys, e.text.text, std::strlen(e.text.text)); break;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) w.on_close();
      if (e.window.event == SDL_WINDOWEVENT_EXPOSED) *redraw = true;
      break;
    default:
      if (e.type == w.shot_event) {
        look(w);
        paint(w);
        show(w);
        write_shot(w);
        std::lock_guard lock(w.m);
        w.shot_done = true;
        w.cv.notify_all();
      }
      break;
  }
}

// Pushed from the model's thread: SDL's queue takes events from any thread.
void display_changed(void* context) {
  auto& w = *static_cast<Window*>(context);
  if (w.change_pending.exchange(true)) return;
  SDL_Event e{};
  e.type = w.change_event;
  if (SDL_PushEvent(&e) != 1) w.change_pending = false;
}

void run(Window& w) {
  auto next = std::chrono::steady_clock::now();
  auto looked = next;
  bool redraw = true;
  for (;;) {
    // Nothing wakes the window between changes but a moving light, and now
    // and then a look at the lights' state; a change waits for the period.
    const bool moving = sim_view_lights_move(host_coprocessor_lights_state());
    const auto until = (w.changed || redraw || moving) ? next : looked + kLightsLook;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, static_cast<int>(std::max<int64_t>(wait.count(), 1)))) {
      do {
        if (e.type == w.change_event) {
          w.change_pending = false;
          w.changed = true;
        } else {
          handle(w, e, &redraw);
        }
      } while (SDL_PollEvent(&e));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next || (!w.changed && !redraw && !moving && now < looked + kLightsLook)) continue;
    next = now + kPeriod;
    looked = now;
    w.changed = false;
    if (look(w) || redraw) {
      paint(w);
      show(w);
      redraw = false;
    }
  }
}

bool init(std::string* error) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
      std::getenv("SDL_VIDEODRIVER") == nullptr) {
    *error = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    return false;
  }
  // Ctrl+C in the terminal must stay the terminal's: no SDL signal handlers.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    *error = SDL_GetError();
    return false;
  }
  // SDL falls back to drivers that show nothing to anybody.
  const std::string driver = SDL_GetCurrentVideoDriver();
  if (driver == "offscreen" || driver == "dummy") {
    *error = "SDL found only its " + driver + " video driver";
    SDL_Quit();
    return false;
  }
  return true;
}

// On the window's thread: everything SDL is done there.
bool open(Window& w, std::string* error) {
  if (!init(error)) return false;
  const std::string title = std::string("tavobar-sim: ") + kSimViewKeyHelp;
  w.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kWidth, kHeight, 0);
  if (w.window == nullptr) {
    *error = SDL_GetError();
    SDL_Quit();
    return false;
  }
  w.shot_event = SDL_RegisterEvents(2);
  w.change_event = w.shot_event + 1;
  host_display_listen(display_changed, &w);
  SDL_StartTextInput();
  return true;
}

}  // namespace

bool sim_view_window_probe(std::string* error) {
  if (!init(error)) return false;
  SDL_Quit();
  return true;
}

bool sim_view_window_start(void (*on_close)(), std::string* error) {
  auto* w = new Window{};  // lives as long as the run
  w->on_close = on_close;
  if (const char* shot = std::getenv("TAVOBAR_SIM_WINDOW_SHOT")) w->shot_path = shot;
  // A person at the keys: they count when they come.
  kernel_input_open(&w->source, "window");
  std::mutex m;
  std::condition_variable cv;
  int opened = -1;
  std::thread([w, error, &m, &cv, &opened] {
    std::string reason;
    const bool ok = open(*w, &reason);
    {
      std::lock_guard lock(m);
      if (!ok) *error = reason;
      opened = ok ? 1 : 0;
      cv.notify_all();
    }
    if (ok) run(*w);
  }).detach();
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return opened >= 0; });
  if (opened == 0) {
    kernel_input_close(&w->source);
    delete w;  // its thread uses it no more
    return false;
  }
  g_window = w;
  return true;
}

void sim_view_window_end() {
  Window* w = g_window;
  if (w == nullptr || w->shot_path.empty()) return;
  SDL_Event e{};
  e.type = w->shot_event;
  if (SDL_PushEvent(&e) != 1) return;
  std::unique_lock lock(w->m);
  w->cv.wait_for(lock, kShotWait, [w] { return w->shot_done; });
}
