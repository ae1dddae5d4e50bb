// The terminal view. The view owns the screen's top lines and leaves the
// lines below to the log through a scroll region: the log port writes whole
// lines at the cursor, and every drawing keeps that cursor (saved and put
// back within one write, which the terminal never interleaves with another
// writer's). A new size clears the screen and lays it out again.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board/coprocessor/host_coprocessor_lights.h"
#include "board/host_board.h"
#include "board/host_display_changes.h"
#include "kernel/kernel_controller.h"
#include "view/sim_view.h"

namespace {

constexpr auto kTerminalPeriod = std::chrono::milliseconds(34);  // under 30 redraws a second
constexpr auto kLightsLook = std::chrono::seconds(1);
// The least a layout leaves to the log: a scroll region of one line is
// none, and the log would scroll the whole screen.
constexpr int kLogLines = 2;
constexpr int kLightsCells = 4;

int front_lines(const SimViewTerminalLayout& l) { return kLedMatrixHeight / (2 * l.front_step); }
int back_lines(const SimViewTerminalLayout& l) { return kSsd1320PanelHeight / (2 * l.back_step); }
int help_cells() { return static_cast<int>(std::strlen(kSimViewKeyHelp)); }
// The widest the info line gets (the lights' longest description).
constexpr int kInfoCells = 72;
int drawing_cells(const SimViewTerminalLayout& l) {
  return std::max(kLedMatrixWidth / l.front_step, kSsd1320PanelWidth / l.back_step);
}
// A drawing wide enough keeps the key help at the right of the info line.
bool help_beside(const SimViewTerminalLayout& l) { return drawing_cells(l) >= kInfoCells + 2 + help_cells(); }
// Front, the info line, back, the key help.
int view_lines(const SimViewTerminalLayout& l) { return front_lines(l) + 1 + back_lines(l) + (help_beside(l) ? 0 : 1); }

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// The mean of a step x step block of pixels from (x, y).
template <typename Pixel>
Rgb block(const Pixel& pixel, int x, int y, int step) {
  if (step == 1) return pixel(x, y);
  unsigned r = 0, g = 0, b = 0;
  for (int dy = 0; dy < step; ++dy) {
    for (int dx = 0; dx < step; ++dx) {
      Rgb p = pixel(x + dx, y + dy);
      r += p.r, g += p.g, b += p.b;
    }
  }
  const unsigned n = static_cast<unsigned>(step * step);
  return {static_cast<uint8_t>(r / n), static_cast<uint8_t>(g / n), static_cast<uint8_t>(b / n)};
}

void append_number(std::string& out, unsigned v) {
  char digits[3];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += digits[--n];
}

// "\033[LEAD;2;R;G;Bm", as a colour is set many times a line.
void colour(std::string& out, const char* lead, Rgb c) {
  out += "\033[";
  out += lead;
  out += ";2;";
  append_number(out, c.r);
  out += ';';
  append_number(out, c.g);
  out += ';';
  append_number(out, c.b);
  out += 'm';
}

// One line of half blocks: the upper block in the foreground colour, the
// lower one in the background; a colour is written only where it changes
// along the line.
template <typename Pixel>
void half_blocks(std::string& out, int width, int step, const Pixel& pixel, int line) {
  Rgb fg{}, bg{};
  for (int x = 0; x < width / step; ++x) {
    Rgb top = block(pixel, x * step, 2 * line * step, step);
    Rgb bottom = block(pixel, x * step, (2 * line + 1) * step, step);
    if (x == 0 || top != fg) colour(out, "38", top);
    if (x == 0 || bottom != bg) colour(out, "48", bottom);
    fg = top;
    bg = bottom;
    out += "\u2580";
  }
  out += "\033[0m\033[K";
}

// Whether the image rows a line of cells shows differ from those drawn.
bool rows_differ(const std::vector<uint8_t>& now, const std::vector<uint8_t>& drawn, size_t row_bytes, int first,
                 int rows) {
  const size_t from = static_cast<size_t>(first) * row_bytes, size = static_cast<size_t>(rows) * row_bytes;
  return drawn.size() != now.size() || std::memcmp(now.data() + from, drawn.data() + from, size) != 0;
}

// What the line between the displays tells: both displays' brightness as
// their chips have it, the status lights as they look now and what the
// co-processor was told.
struct Info {
  int front_brightness;  // -1: nothing lit
  bool back_showing;
  uint8_t back_contrast;
  HostLightsRgb lights;
  std::string lights_text;
  bool operator==(const Info&) const = default;
};

Info info_now() {
  HostCoprocessorLights state = host_coprocessor_lights_state();
  Ssd1320Model* back = host_board_back_display();
  return {led_matrix_model_brightness(host_board_front_display()), ssd1320_model_showing(back),
          ssd1320_model_contrast(back), host_coprocessor_lights_shown(state, kernel_clock_now_ns()),
          host_coprocessor_lights_describe(state)};
}

// Cut to `width` cells; the figures come first, so a narrow line loses the
// lights' description first.
void info_line(std::string& out, const Info& info, int width) {
  char figures[64];
  char front[16] = "dark";
  if (info.front_brightness >= 0) std::snprintf(front, sizeof front, "%d%%", info.front_brightness);
  char back[24] = "off";
  if (info.back_showing) std::snprintf(back, sizeof back, "contrast %u", info.back_contrast);
  int n = std::snprintf(figures, sizeof figures, "Front %s  Back %s  Lights ", front, back);
  std::string text = figures;
  const int rest = width - n - kLightsCells - 1;
  if (rest >= 0) {
    char cell[48];
    std::snprintf(cell, sizeof cell, "\033[38;2;%d;%d;%dm\u2588\u2588\u2588\u2588\033[0m ", info.lights.r,
                  info.lights.g, info.lights.b);
    text += cell + info.lights_text.substr(0, static_cast<size_t>(rest));
  } else {
    text.resize(static_cast<size_t>(std::max(width, 0)));
  }
  out += text + "\033[K";
}

// The lines whose pixels differ from `drawn` (all of them when it is empty).
void front_lines(std::string& out, const SimViewTerminalLayout& l, const std::vector<uint8_t>& front,
                 const std::vector<uint8_t>& drawn, int top) {
  const auto pixel = [&](int x, int y) {
    const uint8_t* p = &front[(y * kLedMatrixWidth + x) * 3];
    return Rgb{p[2], p[1], p[0]};
  };
  const int rows = 2 * l.front_step;
  for (int line = 0; line < front_lines(l); ++line) {
    if (!rows_differ(front, drawn, kLedMatrixWidth * 3, line * rows, rows)) continue;
    out += "\033[" + std::to_string(top + line) + ";1H";
    half_blocks(out, kLedMatrixWidth, l.front_step, pixel, line);
  }
}

void back_lines(std::string& out, const SimViewTerminalLayout& l, const std::vector<uint8_t>& back,
                const std::vector<uint8_t>& drawn, int top) {
  const auto pixel = [&](int x, int y) {
    auto v = static_cast<uint8_t>(back[y * kSsd1320PanelWidth + x] * 17);
    return Rgb{v, v, v};
  };
  const int rows = 2 * l.back_step;
  for (int line = 0; line < back_lines(l); ++line) {
    if (!rows_differ(back, drawn, kSsd1320PanelWidth, line * rows, rows)) continue;
    out += "\033[" + std::to_string(top + line) + ";1H";
    half_blocks(out, kSsd1320PanelWidth, l.back_step, pixel, line);
  }
}

struct Screen {
  int fd;
  SimViewTerminalSize size{};
  const SimViewTerminalLayout* layout = nullptr;
  std::vector<uint8_t> front, back;
  Info info{-2, false, 0, {}, ""};  // nothing drawn yet
};

void put(int fd, const std::string& out) {
  for (size_t at = 0; at < out.size();) {
    ssize_t n = ::write(fd, out.data() + at, out.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

SimViewTerminalSize terminal_size(int fd) {
  winsize w{};
  if (ioctl(fd, TIOCGWINSZ, &w) != 0 || w.ws_col == 0 || w.ws_row == 0) {
    return sim_view_terminal_needs(kSimViewTerminalLayouts[0]);
  }
  return {w.ws_col, w.ws_row};
}

// The screen laid out anew: the view's lines (or the too-small line) on
// top, the log's scroll region under them with the cursor at its start.
std::string layout_anew(const Screen& s) {
  std::string out = "\033[r\033[2J";
  int log_top = 0;
  if (s.layout != nullptr) {
    log_top = view_lines(*s.layout) + 1;
  } else {
    const SimViewTerminalSize least =
        sim_view_terminal_needs(kSimViewTerminalLayouts[std::size(kSimViewTerminalLayouts) - 1]);
    char text[80];
    std::snprintf(text, sizeof text, "terminal too small: %dx%d, needs at least %dx%d", s.size.cols, s.size.rows,
                  least.cols, least.rows);
    // On one line, even where it does not fit, so the log keeps the next.
    out += "\033[1;1H" + std::string(text).substr(0, static_cast<size_t>(s.size.cols));
    log_top = 2;
  }
  if (log_top < s.size.rows) out += "\033[" + std::to_string(log_top) + ";" + std::to_string(s.size.rows) + "r";
  out += "\033[" + std::to_string(std::min(log_top, s.size.rows)) + ";1H";
  return out;
}

// The parts that changed (all of them after a new layout), line by line
// against what was drawn before (`front_drawn`, `back_drawn`), the log's
// cursor kept.
void draw(Screen& s, const std::vector<uint8_t>& front_drawn, const std::vector<uint8_t>& back_drawn, bool front,
          bool back, bool info, bool anew) {
  static const std::vector<uint8_t> kNothing;
  std::string out = anew ? layout_anew(s) : "";
  if (s.layout != nullptr) {
    const SimViewTerminalLayout& l = *s.layout;
    out += "\0337";
    if (front || anew) front_lines(out, l, s.front, anew ? kNothing : front_drawn, 1);
    const std::string info_at = "\033[" + std::to_string(front_lines(l) + 1) + ";";
    if (info || anew) {
      out += info_at + "1H";
      info_line(out, s.info, help_beside(l) ? kInfoCells : s.size.cols);
      if (help_beside(l)) out += info_at + std::to_string(drawing_cells(l) - help_cells() + 1) + "H" + kSimViewKeyHelp;
    }
    if (back || anew) back_lines(out, l, s.back, anew ? kNothing : back_drawn, front_lines(l) + 2);
    if (anew && !help_beside(l)) out += "\033[" + std::to_string(view_lines(l)) + ";1H" + kSimViewKeyHelp + "\033[K";
    out += "\0338";
  }
  put(s.fd, out);
}

sigset_t resize_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGWINCH);
  return set;
}

}  // namespace

SimViewTerminalSize sim_view_terminal_needs(const SimViewTerminalLayout& l) {
  return {std::max(drawing_cells(l), help_cells()), view_lines(l) + kLogLines};
}

const SimViewTerminalLayout* sim_view_terminal_fit(SimViewTerminalSize size) {
  for (const SimViewTerminalLayout& l : kSimViewTerminalLayouts) {
    const SimViewTerminalSize needs = sim_view_terminal_needs(l);
    if (needs.cols <= size.cols && needs.rows <= size.rows) return &l;
  }
  return nullptr;
}

void sim_view_terminal_prepare() {
  const sigset_t set = resize_signal();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void sim_view_terminal_leave(int fd) {
  // CAN ends an escape sequence cut short; the bottom line's new line
  // scrolls whatever was there up, out of the way.
  put(fd, "\030\033[0m\033[r\033[999;1H\r\n");
}

void sim_view_terminal_start(int fd) {
  // A resize counts as a change of what the view shows. No handler runs:
  // this thread takes the blocked signal itself.
  std::thread([] {
    const sigset_t set = resize_signal();
    for (int signal = 0;;) {
      if (sigwait(&set, &signal) == 0) host_display_changed();
    }
  }).detach();
  std::thread([fd] {
    Screen s{fd};
    for (;;) {
      const uint64_t seen = host_display_changes();
      const SimViewTerminalSize size = terminal_size(fd);
      std::vector<uint8_t> f = led_matrix_model_image(host_board_front_display());
      std::vector<uint8_t> b = ssd1320_model_image(host_board_back_display());
      Info i = info_now();
      const auto drawn = std::chrono::steady_clock::now();
      const bool anew = size != s.size, front_new = f != s.front, back_new = b != s.back, info_new = i != s.info;
      if (anew || front_new || back_new || info_new) {
        if (anew) {
          s.size = size;
          s.layout = sim_view_terminal_fit(size);
        }
        std::swap(s.front, f);
        std::swap(s.back, b);
        s.info = std::move(i);
        draw(s, f, b, front_new, back_new, info_new, anew);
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
