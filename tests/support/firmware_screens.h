// What both display models of a whole-firmware run show, as text a person
// can read in a diff, and golden frames kept in that form: the front
// display one pixel a digit (bit 0 blue, 1 green, 2 red lit), the back one
// grey level a hex digit, a row a line, up to the status bar's column
// (which has tests of its own), compared as golden.h says.
// Also the build's own application tables with start hooks of a test's own
// added after the build's, and the first-boot welcome passed as a user
// does. Needs what firmware_child.h needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board/host_board.h"
#include "board/led_matrix_model.h"
#include "board/ssd1320_model.h"
#include "firmware_applications_t52/applications.h"
#include "firmware_child.h"
#include "golden.h"
#include "loader/loader.h"
#include "log_line.h"

inline std::string firmware_front_text() {
  std::string out;
  const std::vector<uint8_t> front = led_matrix_model_image(host_board_front_display());
  for (int y = 0; y < kLedMatrixHeight; ++y) {
    for (int x = 0; x < kLedMatrixWidth; ++x) {
      const uint8_t* p = &front[size_t(y * kLedMatrixWidth + x) * 3];
      out += char('0' + (p[0] != 0) + 2 * (p[1] != 0) + 4 * (p[2] != 0));
    }
    out += '\n';
  }
  return out;
}

inline std::string firmware_back_text() {
  std::string out;
  for (int y = 0; y < 80; ++y) {
    for (int x = 0; x < 148; ++x) out += "0123456789abcdef"[ssd1320_model_pixel(host_board_back_display(), x, y) & 15];
    out += '\n';
  }
  return out;
}

inline std::string firmware_screens() { return firmware_front_text() + "\n" + firmware_back_text(); }

// Runs until `screens` (both displays by default) has not changed for
// `still_ms` of device time, at most `max_ms`: screens taken then are no
// mix of one display's update and the other's frame before it.
inline bool firmware_run_until_screens_still(uint64_t still_ms, uint64_t max_ms,
                                             std::string (*screens)() = firmware_screens) {
  std::string last = screens();
  for (uint64_t waited = 0, still = 0; waited < max_ms; ++waited) {
    kernel_run_for(1);
    std::string now = screens();
    still = now == last ? still + 1 : 0;
    if (still >= still_ms) return true;
    last = std::move(now);
  }
  return false;
}

// Both screens against `golden_dir`/`name`.txt.
inline void expect_screens_golden(const std::string& golden_dir, const std::string& name) {
  golden_expect_text(golden_dir + "/" + name + ".txt", firmware_screens());
}

// The build's tables in the loader's search order, the build's start hooks
// and then `extra_hooks`, and `autorun` ("" for none). Made once per process.
inline const LoaderTables* firmware_build_tables(std::vector<TessandInternalOnStartHook> extra_hooks = {},
                                                 const char* autorun = "") {
  static const LoaderAppTable tables[] = {
      {TESSAND_SETTINGS_APPS, TESSAND_SETTINGS_APPS_COUNT},
      {TESSAND_SYSTEM_APPS, TESSAND_SYSTEM_APPS_COUNT},
      {TESSAND_DEBUG_APPS, TESSAND_DEBUG_APPS_COUNT},
      {TESSAND_APPS, TESSAND_APPS_COUNT},
  };
  static std::vector<TessandInternalOnStartHook> hooks;
  hooks.assign(TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START + TESSAND_ON_SYSTEM_START_COUNT);
  hooks.insert(hooks.end(), extra_hooks.begin(), extra_hooks.end());
  static LoaderTables loader_tables;
  loader_tables = LoaderTables{tables, 4, hooks.data(), hooks.size(), autorun};
  return &loader_tables;
}

// Waits at most `max_ms` for a log line with `text` after `from`; the
// offset after it, or npos.
inline size_t firmware_wait_logged(const std::string& text, uint64_t max_ms, size_t from = 0) {
  if (!firmware_run_until([&] { return firmware_logged(text, from); }, max_ms)) return std::string::npos;
  return firmware_log().find(text, from) + text.size();
}

// On a new card the power-on screen shows the welcome until Short Start;
// then the switch position's application follows.
inline void firmware_pass_welcome() {
  const size_t started = firmware_wait_logged(log_line('I', "Loader", "Starting Power On\r\n"), 5000);
  ASSERT_NE(started, std::string::npos) << "no power-on screen";
  kernel_run_for(100);
  ASSERT_TRUE(host_coprocessor_button_click(HostCoprocessorButtonStart));
  ASSERT_NE(firmware_wait_logged(log_line('I', "Loader", "App returned: 0\r\n"), 1000, started), std::string::npos)
      << "the welcome did not end";
}
