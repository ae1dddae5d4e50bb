// The focus timer in the whole firmware, in virtual time, as a person uses
// it: the loader's tables of the build's focus timer row and a power-on
// screen of the test's own that puts the timer's asset files on the card
// (animations of plain coloured frames, small images, sounds of one sample
// value each) and ends, so that the desktop starts the switch's position 0,
// the focus timer. The keys go through the co-processor model.
//
// boot_to_start_screen() and run_default_session() run the default session
// (3 x (20 + 5) minutes) from the start screen's Ok to the last Start
// release: what a benchmark needs; the tests check more on the way.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/coprocessor/host_coprocessor.h"
#include "board/coprocessor/host_coprocessor_lights.h"
#include "board/coprocessor/host_coprocessor_matter.h"
#include "board/host_board.h"
#include "board/led_matrix_model.h"
#include "board/ssd1320_model.h"
#include "firmware_applications_t52/applications.h"
#include "firmware_child.h"
#include "kova/core/record.h"
#include "kova/core/thread.h"
#include "storage/client/storage.h"
#include "storage_files.h"
#include "tavo/tavo.h"
#include "widgets/tavo_assets.h"

namespace tavo_session {

// The sounds' sample values, told apart in the WAV output.
inline constexpr int16_t kTickSample = 1000;
inline constexpr int16_t kFinishSample = 2000;
inline constexpr int16_t kCompletedSample = 3000;

inline std::string sound(int16_t value, uint32_t samples) {
  std::string out;
  for (uint32_t i = 0; i < samples; ++i) {
    out.push_back(char(value & 0xFF));
    out.push_back(char((value >> 8) & 0xFF));
  }
  return out;
}

// Settings text the power-on screen puts on the card before the focus timer
// starts (empty: none, the timer writes its defaults).
inline std::string& preset_settings() {
  static std::string text;
  return text;
}

// Slow animations: every frame is read from the card and drawn on both
// displays (the back card mirrors the front), which is what a session's
// wall time goes into in virtual time.
inline constexpr uint32_t kAnimFps = 2;

inline void put_assets(Storage* storage) {
  using tavo_assets::anim_file;
  using tavo_assets::bin_image;
  const std::string base = "/ext/apps_assets/tavo/";
  for (const char* dir : {"/ext/apps_assets", "/ext/apps_assets/tavo", "/ext/apps_assets/tavo/animations",
                          "/ext/apps_assets/tavo/images", "/ext/apps_assets/tavo/sounds"}) {
    storage_simply_mkdir(storage, dir);
  }
  struct Anim {
    const char* name;
    uint32_t frames, w, h;
    std::vector<uint32_t> colors;
  };
  const Anim anims[] = {
      {"start_logo_41x16", 4, 41, 16, {0x202020, 0x404040, 0x606060, 0x808080}},
      {"start_menu_31x16", 12, 31, 16, {0x00A000, 0x008000}},
      {"overview_72x16", 4, 72, 16, {0x101010}},
      {"tavo_label_40x14", 2, 40, 14, {0xC00000, 0x900000}},
      {"rest_label_40x14", 2, 40, 14, {0x00C000, 0x009000}},
      {"tavo_label_70x14", 2, 70, 14, {0xC00000}},
      {"rest_label_70x14", 2, 70, 14, {0x00C000}},
      {"tavo_label_transition_70x14", 4, 70, 14, {0xC04000}},
      {"progress_bar_tavo_71x1", 60, 71, 1, {0xFF3030}},
      {"progress_bar_rest_71x1", 60, 71, 1, {0x30FF30}},
      {"finish_waiting_72x16", 8, 72, 16, {0x202080}},
      {"tavo_waiting_72x16", 8, 72, 16, {0x802020}},
      {"rest_waiting_72x16", 8, 72, 16, {0x208020}},
      {"transition_oval_72x16", 4, 72, 16, {0xFFFFFF}},
      {"transition_skip_72x16", 4, 72, 16, {0x404040}},
      {"transition_select_72x16", 4, 72, 16, {0x404040}},
      {"transition_select_red_72x16", 4, 72, 16, {0x400000}},
      {"transition_select_green_72x16", 4, 72, 16, {0x004000}},
      {"transition_done_red_72x16", 4, 72, 16, {0x400000}},
      {"transition_done_green_72x16", 4, 72, 16, {0x004000}},
      {"transition_pause_72x16", 4, 72, 16, {0x101010}},
  };
  for (const Anim& a : anims) {
    storage_test_put(storage, base + "animations/" + a.name + ".anim",
                     anim_file(a.frames, kAnimFps, a.w, a.h, a.colors));
  }
  auto box = [](uint32_t w, uint32_t h) {
    std::vector<std::string> rows(h, std::string(w, '#'));
    for (uint32_t x = 1; x + 1 < w; ++x) {
      for (uint32_t y = 1; y + 1 < h; ++y) rows[y][x] = ' ';
    }
    return rows;
  };
  struct Picture {
    const char* name;
    uint32_t w, h, color;
  };
  // clang-format off
  const Picture pictures[] = {
      {"header_tavo_39x16", 39, 16, 0xFFFFFF}, {"start_12x12", 12, 12, 0xFFFFFF}, {"setup_12x12", 12, 12, 0xFFFFFF},
      {"timer_8x8", 8, 8, 0xFFFFFF},           {"theme_8x8", 8, 8, 0xFFFFFF},     {"timer_12x12", 12, 12, 0xFFFFFF},
      {"theme_12x12", 12, 12, 0xFFFFFF},       {"rest_done_72x16", 72, 16, 0x20C020}, {"pause_5x5", 5, 5, 0xFFFFFF},
      {"tick_red_6x5", 6, 5, 0xFF2020},        {"active_indicator_left_28x7", 28, 7, 0x000000},
      {"active_indicator_right_28x7", 28, 7, 0x000000},
  };
  // clang-format on
  for (const Picture& p : pictures) {
    storage_test_put(storage, base + "images/" + p.name + ".bin", bin_image(box(p.w, p.h), p.color));
  }
  storage_test_put(storage, base + "sounds/countdown_tick.snd", sound(kTickSample, 2205));
  storage_test_put(storage, base + "sounds/countdown_finish.snd", sound(kFinishSample, 4410));
  storage_test_put(storage, base + "sounds/session_completed.snd", sound(kCompletedSample, 8820));
}

// The power-on screen: the assets, the preset settings, then it ends.
inline int32_t power_on_app(void*) {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  put_assets(storage);
  if (!preset_settings().empty()) {
    storage_simply_mkdir(storage, "/ext/apps_data");
    storage_simply_mkdir(storage, "/ext/apps_data/tavo");
    storage_test_put(storage, "/ext/apps_data/tavo/settings.json", preset_settings());
  }
  kova_record_close(RECORD_STORAGE);
  return 0;
}

inline constexpr TessandInternalApplication kSystemRows[] = {
    {power_on_app, "PowerOn", "power_on", 8192, TessandInternalApplicationFlagDefault},
};
inline constexpr TessandInternalApplication kAppRows[] = {
    {tavo_app, "Tavo", "tavo", 4096, TessandInternalApplicationFlagDefault},
};
inline constexpr LoaderAppTable kAppTables[] = {{kSystemRows, 1}, {kAppRows, 1}};
inline const LoaderTables kTables{kAppTables, 2, TESSAND_ON_SYSTEM_START, TESSAND_ON_SYSTEM_START_COUNT, ""};

// A file of the card as the firmware reads it (a thread of the focus
// timer's application id, so "/data" is its folder); "" when missing.
inline std::string read_card_file(const std::string& path) {
  static std::string wanted, text;
  wanted = path;
  text.clear();
  KovaThread* t = kova_thread_alloc_ex(
      "reader", 4096,
      [](void*) -> int32_t {
        auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
        text = storage_test_get(storage, wanted);
        kova_record_close(RECORD_STORAGE);
        return 0;
      },
      nullptr);
  kova_thread_set_appid(t, "tavo");
  kova_thread_start(t);
  EXPECT_TRUE(kernel_run_until([](void* th) { return static_cast<KovaThread*>(th)->stop_reported; }, t, 60'000));
  kova_thread_free(t);
  return text;
}

// ---- What a person sees and hears ------------------------------------------

inline bool logged(const std::string& text, size_t from = 0) {
  return firmware_log().find(text, from) != std::string::npos;
}

// Runs until `text` is in the log (after `from`), at most `max_ms`. The log
// is looked at every 100 ms of device time, not at every event of the
// clock: a controller woken at each event makes a session's 75 minutes
// take many minutes of host time.
inline constexpr uint64_t kLookMs = 100;
inline bool run_until_logged(const std::string& text, uint64_t max_ms, size_t from = 0) {
  for (uint64_t waited = 0; !logged(text, from); waited += kLookMs) {
    if (waited >= max_ms) return false;
    kernel_run_for(kLookMs);
  }
  return true;
}

// The tick a log line holding `text` (after `from`) begins with.
inline uint32_t logged_tick(const std::string& text, size_t from = 0) {
  const std::string& log = firmware_log();
  const size_t at = log.find(text, from);
  EXPECT_NE(at, std::string::npos) << text;
  const size_t newline = log.rfind('\n', at);
  return uint32_t(std::stoul(log.substr(newline == std::string::npos ? 0 : newline + 1)));
}

// Runs on to `ms` after the tick `at`: frames taken against a log line,
// not against the 100 ms the log is looked at, so that an animation is
// caught at the same point whatever the phase of the boot.
inline void run_to(uint32_t at, uint32_t ms) {
  const uint32_t now = kernel_tick_count();
  ASSERT_LE(now, at + ms);
  kernel_run_for(at + ms - now);
}

inline HostLightsRgb lights() { return host_coprocessor_lights_state().color; }
inline uint8_t lights_preset() { return host_coprocessor_lights_state().preset; }
inline bool matter_on() { return host_coprocessor_matter_state().switch_on; }

inline constexpr HostLightsRgb kWorkLights{150, 0, 0};
inline constexpr HostLightsRgb kRestLights{10, 150, 5};

// A click, then the device time for it to act.
inline void click(HostCoprocessorButton button, uint64_t settle_ms = 300) {
  EXPECT_TRUE(host_coprocessor_button_click(button));
  kernel_run_for(settle_ms);
}
inline void encoder(int delta, uint64_t settle_ms = 300) {
  EXPECT_TRUE(host_coprocessor_encoder(delta));
  kernel_run_for(settle_ms);
}

// Boots to the start screen of the focus timer.
inline bool boot_to_start_screen() {
  if (!run_until_logged("Starting Tavo", 30'000)) return false;
  kernel_run_for(1500);  // the desktop's uncovering and the start screen's transition
  return true;
}

// The default session from the start screen: Ok on START, every phase run
// out, Start on each next screen, and the last Start back to the start
// screen. False when a phase never ended.
inline bool run_default_session() {
  click(HostCoprocessorButtonOk);
  size_t from = firmware_log().size();
  // The engine's line as each phase runs out (the phase left).
  for (const char* ended : {"Current state: Work", "Current state: Rest", "Current state: Work", "Current state: Rest",
                            "Current state: Work"}) {
    if (!run_until_logged(ended, 26 * 60'000, from)) return false;
    from = firmware_log().find(ended, from) + 1;
    kernel_run_for(1000 + 4000 + 1000);  // the move on, the progress screen, the next screen
    click(HostCoprocessorButtonStart, 1500);
  }
  return true;
}

// The front matrix as PNG rows (B, G, R per pixel), and the back panel's
// grey levels 0..15 stretched to 0..255.
inline std::vector<uint8_t> front_frame() { return led_matrix_model_image(host_board_front_display()); }
inline std::vector<uint8_t> back_frame() {
  std::vector<uint8_t> out(160 * 80);
  for (int y = 0; y < 80; ++y) {
    for (int x = 0; x < 160; ++x)
      out[size_t(y * 160 + x)] = uint8_t(ssd1320_model_pixel(host_board_back_display(), x, y) * 17);
  }
  return out;
}

}  // namespace tavo_session
