// The simulator's views of the front matrix and the back panel. They read
// only the board's models (what the matrix and the panel show), never
// firmware memory.
//
// How it works. A clock entry every kSimViewPeriodMs of device time takes
// both displays' images from the models; a display whose image changed
// since the last look is written as a PNG into the snapshot folder, named
// by its display and the device time in milliseconds
// ("front-000250.png", "back-000250.png").
#pragma once

#include <string>

#include "board/coprocessor/host_coprocessor_lights.h"
#include "board/host_board.h"

inline constexpr unsigned kSimViewPeriodMs = 10;
// The keys both views take (the terminal's key map), in one line of 76
// cells (the smallest layout's width): a capital holds its key until the
// same capital again.
inline constexpr const char* kSimViewKeyHelp =
    "o Ok  b Back  s Start  O/B/S hold/release  Up/Down menu  0-4 switch  ^C quit";

// Whether the lights' colour moves with time (an animated preset), so a
// view must look again without a change of either display.
bool sim_view_lights_move(const HostCoprocessorLights& lights);

// Starts the snapshots into `dir` (made if missing); false with the reason
// in `error` when the folder cannot be made or written.
bool sim_view_snapshot_start(const std::string& dir, std::string* error);

// The terminal view on `fd` (a terminal with true colour): the front matrix
// above the back panel in half-block characters, each cell `step` pixels
// wide and two times `step` high, at the largest of the layouts below that
// fits the terminal with two lines to spare; between the two displays a line
// with the front matrix's brightness, the back panel's contrast and the
// status lights' colour and state; the key help in one line below, and the
// log scrolling in the lines under it. When not even the smallest layout
// fits, the first line says so ("terminal too small: 60x20, needs at least
// 76x18") and the log scrolls below it. A host thread looks at the models
// when a display changed or the terminal was resized (at most 30 times a
// second of host time; while the lights move, every such period) and
// redraws only what changed, or all of it at a new size.
void sim_view_terminal_start(int fd);
// In the process's only thread, before any other starts: keeps the
// terminal's resize signal blocked in every thread, for the view's own
// thread to wait on it.
void sim_view_terminal_prepare();
// For the supervisor once the view's process ended: the whole screen
// scrolls again and the cursor is at the start of a clear bottom line,
// whatever the view was drawing when it stopped.
void sim_view_terminal_leave(int fd);

struct SimViewTerminalLayout {
  int front_step, back_step;
};
inline constexpr SimViewTerminalLayout kSimViewTerminalLayouts[] = {{1, 1}, {1, 2}, {1, 4}, {2, 4}};
struct SimViewTerminalSize {
  int cols, rows;
  bool operator==(const SimViewTerminalSize&) const = default;
};
// The cells a layout needs, its log line included.
SimViewTerminalSize sim_view_terminal_needs(const SimViewTerminalLayout& layout);
// The largest layout that fits, or null.
const SimViewTerminalLayout* sim_view_terminal_fit(SimViewTerminalSize size);

// The window view (SDL2): the front matrix and the back panel side by side,
// each pixel a square of four, on a host thread of its own that does all of
// SDL's work. It looks at the models at most 30 times a second of host time
// and redraws only on a change (or when the window was uncovered). Its keys
// are the terminal's, turned into the bytes the terminal would send; Ctrl+C
// and closing the window call `on_close`. The key help is the window's
// title. False with SDL's reason when there is no display to open it on.
bool sim_view_window_start(void (*on_close)(), std::string* error);
// The window's layout in its pixels: the front matrix on the left with the
// place kept for the status lights below it, the back panel on the right.
struct SimViewRect {
  int x, y, w, h;
};
inline constexpr int kSimViewWindowScale = 4;
inline constexpr int kSimViewWindowMargin = 16;
inline constexpr SimViewRect kSimViewWindowFront{kSimViewWindowMargin, kSimViewWindowMargin,
                                                 kLedMatrixWidth* kSimViewWindowScale,
                                                 kLedMatrixHeight* kSimViewWindowScale};
inline constexpr SimViewRect kSimViewWindowLights{kSimViewWindowMargin,
                                                  kSimViewWindowFront.y + kSimViewWindowFront.h + kSimViewWindowMargin,
                                                  kSimViewWindowFront.w, 4 * kSimViewWindowScale};
inline constexpr SimViewRect kSimViewWindowBack{kSimViewWindowFront.x + kSimViewWindowFront.w + kSimViewWindowMargin,
                                                kSimViewWindowMargin, kSsd1320PanelWidth* kSimViewWindowScale,
                                                kSsd1320PanelHeight* kSimViewWindowScale};
inline constexpr int kSimViewWindowWidth = kSimViewWindowBack.x + kSimViewWindowBack.w + kSimViewWindowMargin;
inline constexpr int kSimViewWindowHeight = kSimViewWindowBack.y + kSimViewWindowBack.h + kSimViewWindowMargin;
inline constexpr uint32_t kSimViewWindowBackground = 0xFF282828;  // ARGB: apart from a display's black
// Whether SDL finds a display here (for a check before a run starts).
bool sim_view_window_probe(std::string* error);
// For the end of a run. With TAVOBAR_SIM_WINDOW_SHOT=FILE in the
// environment (a test hook), the window draws the models' last images and
// writes what it shows, read back from its surface, to FILE as a PNG.
void sim_view_window_end();
