// The simulator card's generated assets: each file in the format and size
// its name and its reader promise, the frame counts the screens play.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "assets/host_assets.h"

namespace {

uint32_t word(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}
uint32_t half(const std::string& b, size_t at) { return uint8_t(b[at]) | uint32_t(uint8_t(b[at + 1])) << 8; }

const HostAsset* find(const std::string& path) {
  for (const HostAsset& a : host_assets_all()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

TEST(HostAssets, EveryFileMatchesItsNameAndFormat) {
  const std::regex sized(R"(_(\d+)x(\d+)\.(anim|bin)$)");
  std::set<std::string> paths;
  for (const HostAsset& a : host_assets_all()) {
    SCOPED_TRACE(a.path);
    EXPECT_TRUE(paths.insert(a.path).second) << "twice";
    EXPECT_EQ(a.path.rfind("/ext/apps_assets/", 0), 0u);
    std::smatch m;
    if (a.path.ends_with(".pem")) {
      EXPECT_EQ(a.bytes.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << "not a PEM bundle";
      continue;
    }
    if (a.path.starts_with("/ext/apps_assets/web_server/www/")) continue;  // the page's own test below
    if (a.path.ends_with(".json")) {
      EXPECT_EQ(a.bytes.front(), '{');
      EXPECT_EQ(a.bytes.back(), '}');
      continue;
    }
    if (a.path.ends_with(".snd")) {
      EXPECT_EQ(a.bytes.size() % 2, 0u);
      EXPECT_GT(a.bytes.size(), 44100u / 50 * 2);  // longer than 20 ms
      continue;
    }
    ASSERT_TRUE(std::regex_search(a.path, m, sized));
    uint32_t w = uint32_t(std::stoul(m[1])), h = uint32_t(std::stoul(m[2]));
    if (m[3] == "anim") {
      ASSERT_GE(a.bytes.size(), 28u);
      EXPECT_EQ(word(a.bytes, 0), 105u);
      EXPECT_EQ(word(a.bytes, 4), 0u);
      EXPECT_GT(word(a.bytes, 8), 0u);
      EXPECT_LE(word(a.bytes, 8), 100u);
      const uint32_t bpp = word(a.bytes, 12);
      EXPECT_TRUE(bpp == 3 || bpp == 1) << bpp;
      EXPECT_EQ(word(a.bytes, 16), w);
      EXPECT_EQ(word(a.bytes, 20), h);
      EXPECT_EQ(a.bytes.size(), 28u + size_t(word(a.bytes, 24)) * w * h * bpp);
    } else {
      ASSERT_GE(a.bytes.size(), 12u);
      EXPECT_EQ(uint8_t(a.bytes[0]), 0x19);
      EXPECT_EQ(uint8_t(a.bytes[1]), 0x10);  // ARGB8888
      EXPECT_EQ(half(a.bytes, 4), w);
      EXPECT_EQ(half(a.bytes, 6), h);
      EXPECT_EQ(half(a.bytes, 8), w * 4);
      EXPECT_EQ(a.bytes.size(), 12u + size_t(w) * h * 4);
    }
  }
}

TEST(HostAssets, TheScreensFindTheFramesTheyPlay) {
  const std::map<std::string, uint32_t> at_least = {
      {"/ext/apps_assets/tavo/animations/start_menu_31x16.anim", 260},  // 2 x (120 idle + 10 moving)
      {"/ext/apps_assets/custom/animations/start_menu_31x16.anim", 260},
      {"/ext/apps_assets/tavo/animations/tavo_waiting_72x16.anim", 186},  // loop 0..179, pressed 180..185
      {"/ext/apps_assets/tavo/animations/rest_waiting_72x16.anim", 186},
      {"/ext/apps_assets/tavo/animations/finish_waiting_72x16.anim", 186},
      {"/ext/apps_assets/tavo/animations/progress_bar_tavo_71x1.anim", 60},
      {"/ext/apps_assets/tavo/animations/progress_bar_rest_71x1.anim", 60},
      {"/ext/apps_assets/gui/animations/wave_invitation_72x16.anim", 31},  // the bob's last step at 30
      {"/ext/apps_assets/desktop/animations/hosizontal_mask_transition_72x16.anim", 20},
  };
  for (const auto& [path, frames] : at_least) {
    const HostAsset* a = find(path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_GE(word(a->bytes, 24), frames) << path;
  }
}

// The desktop's wipe uncovers the screen: frames 0..9 from the right,
// 10..19 from the left, each ending with the whole screen shown (a mask
// that covered it would leave the new screen dark until the wipe ends).
TEST(HostAssets, TheDesktopsWipeUncoversFromEachSide) {
  const HostAsset* a = find("/ext/apps_assets/desktop/animations/hosizontal_mask_transition_72x16.anim");
  ASSERT_NE(a, nullptr);
  const uint32_t bpp = word(a->bytes, 12), w = word(a->bytes, 16), h = word(a->bytes, 20);
  ASSERT_EQ(w, 72u);
  auto lit = [&](uint32_t f, uint32_t x) {
    const size_t at = 28 + (size_t{f} * w * h + 8 * w + x) * bpp;
    return uint8_t(a->bytes[at]) != 0;
  };
  for (uint32_t f = 0; f < 20; ++f) {
    uint32_t shown = 0;
    for (uint32_t x = 0; x < w; ++x) shown += lit(f, x);
    EXPECT_EQ(shown >= (f % 10 + 1) * 7 && shown <= (f % 10 + 1) * 8, true) << "frame " << f << ": " << shown;
    EXPECT_EQ(lit(f, f < 10 ? w - 1 : 0), true) << "frame " << f << " starts on the wrong side";
  }
}

TEST(HostAssets, TheNamesTheFirmwareLooksFor) {
  // clang-format off
  const char* names[] = {
      "tavo/animations/transition_oval_72x16.anim", "tavo/animations/transition_skip_72x16.anim",
      "tavo/animations/transition_select_72x16.anim", "tavo/animations/transition_select_red_72x16.anim",
      "tavo/animations/transition_select_green_72x16.anim", "tavo/animations/transition_done_red_72x16.anim",
      "tavo/animations/transition_done_green_72x16.anim", "tavo/animations/transition_pause_72x16.anim",
      "tavo/animations/start_logo_41x16.anim", "tavo/animations/overview_72x16.anim",
      "tavo/animations/tavo_label_40x14.anim", "tavo/animations/rest_label_40x14.anim",
      "tavo/animations/tavo_label_70x14.anim", "tavo/animations/rest_label_70x14.anim",
      "tavo/animations/tavo_label_transition_70x14.anim", "tavo/images/active_indicator_left_28x7.bin",
      "tavo/images/active_indicator_right_28x7.bin", "tavo/images/pause_5x5.bin", "tavo/images/tick_red_6x5.bin",
      "tavo/images/rest_done_72x16.bin", "tavo/images/header_tavo_39x16.bin", "tavo/images/start_12x12.bin",
      "tavo/images/setup_12x12.bin", "tavo/images/theme_12x12.bin", "tavo/images/theme_8x8.bin",
      "tavo/images/timer_12x12.bin", "tavo/images/timer_8x8.bin", "tavo/sounds/countdown_tick.snd",
      "tavo/sounds/countdown_finish.snd", "tavo/sounds/session_completed.snd",
      "custom/animations/start_logo_custom_41x16.anim", "custom/animations/keepout_label_72x16.anim",
      "custom/animations/custom_label_transition_70x14.anim", "custom/animations/transition_select_72x16.anim",
      "custom/images/header_custom_42x16.bin", "custom/images/start_12x12.bin", "custom/images/setup_12x12.bin",
      "custom/images/theme_12x12.bin", "custom/images/theme_8x8.bin", "status_bar/images/battery_8x18.bin",
      "status_bar/images/battery_charging_4x7.bin", "status_bar/images/battery_error_2x9.bin",
      "status_bar/images/ble_6x8.bin", "status_bar/images/sound_off_8x8.bin", "status_bar/images/sound_on_8x8.bin",
      "status_bar/images/usb_8x12.bin", "status_bar/images/wifi_8x8.bin", "ca/cacert.pem",
  };
  // clang-format on
  for (const char* name : names) EXPECT_NE(find(std::string("/ext/apps_assets/") + name), nullptr) << name;
}

// The web server's folder holds the page's files as the tree has them, all
// of them, with the page that GET / serves.
TEST(HostAssets, TheWebPageIsTheTreesOwnFiles) {
  const std::filesystem::path www = std::filesystem::path(TAVO_SOURCE_DIR) / "targets/host/assets/www";
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(www)) {
    SCOPED_TRACE(entry.path().string());
    const HostAsset* asset = find("/ext/apps_assets/web_server/www/" + entry.path().filename().string());
    ASSERT_NE(asset, nullptr);
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(asset->bytes, text.str());
    files++;
  }
  size_t on_card = 0;
  for (const HostAsset& a : host_assets_all()) on_card += a.path.starts_with("/ext/apps_assets/web_server/www/");
  EXPECT_EQ(on_card, files);
  const HostAsset* index = find("/ext/apps_assets/web_server/www/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->bytes.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(index->bytes.find("<script src=\"tavobar.js\"></script>"), std::string::npos);
}

// The card files hand the same bytes to the chip.
TEST(HostAssets, TheCardFilesPointAtTheSet) {
  const auto& files = host_assets_card_files();
  ASSERT_EQ(files.size(), host_assets_all().size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_STREQ(files[i].path, host_assets_all()[i].path.c_str());
    EXPECT_EQ(files[i].size, host_assets_all()[i].bytes.size());
    EXPECT_EQ(std::memcmp(files[i].data, host_assets_all()[i].bytes.data(), files[i].size), 0);
  }
}

}  // namespace
