/*
 * Turns the text grids in kIcons into LVGL image bytes and stores them on the card.
 * status_bar_icons_write tries to make the folders, then has icon_file build each picture in
 * memory and writes it through one reused file handle. The paths come from the same
 * STATUS_BAR_ICON names that the indicator widgets load, so renaming an icon means changing both
 * places. A failed icon does not stop the later ones; it only turns the result false.
 */
#include "status_bar/status_bar_icons.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kova/core/log.h"
#include "status_bar/status_bar_indicators.h"

#define TAG "StatusBar"

namespace {

struct Icon {
  const char* path;
  uint8_t grey;                           // of the lit pixels
  // A grid of fewer than 18 rows leaves the other views empty, and icon_file takes the first empty
  // one as the end of the picture.
  std::array<std::string_view, 18> rows;  // '#' lit, '.' clear; width from the first row
};

// Drawn for the 12-pixel column of the System layer.
// clang-format off
constexpr Icon kIcons[] = {
    {STATUS_BAR_ICON("ble_6x8.bin"), 0xFF, {"..#...", "..##..", "#.#.#.", ".###..", ".###..", "#.#.#.", "..##..", "..#..."}},
    {STATUS_BAR_ICON("wifi_8x8.bin"), 0xFF,
     {"..####..", ".#....#.", "#..##..#", ".#....#.", "...##...", "..#..#..", "........", "...##..."}},
    {STATUS_BAR_ICON("sound_on_8x8.bin"), 0xFF,
     {"...#....", "..##..#.", "####.#..", "####.#.#", "####.#.#", "####.#..", "..##..#.", "...#...."}},
    {STATUS_BAR_ICON("sound_off_8x8.bin"), 0xFF,
     {"...#....", "..##....", "####.#.#", "####..#.", "####..#.", "####.#.#", "..##....", "...#...."}},
    {STATUS_BAR_ICON("usb_8x12.bin"), 0xFF,
     {"...##...", "..####..", "...##...", ".#.##...", ".#.##.#.", ".#.##.#.", "..###.#.", "...####.",
      "...##...", "...##...", "..####..", "..####.."}},
    {STATUS_BAR_ICON("battery_8x18.bin"), 0xFF,
     {"..####..", "########", "#......#", "#......#", "#......#", "#......#", "#......#", "#......#", "#......#",
      "#......#", "#......#", "#......#", "#......#", "#......#", "#......#", "#......#", "#......#", "########"}},
    // Grey, so that it shows on the fill and on the empty battery alike.
    {STATUS_BAR_ICON("battery_charging_4x7.bin"), 0x80, {"..#.", ".##.", "##..", "####", "..##", ".##.", ".#.."}},
    {STATUS_BAR_ICON("battery_error_2x9.bin"), 0xFF, {"##", "##", "##", "##", "##", "##", "..", "##", "##"}},
};
// clang-format on

void put16(std::string& out, uint32_t v) {
  // Low byte first: 18 becomes 0x12, 0x00.
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}

// An LVGL image file: the header, the palette (transparent, the grey) and the rows.
std::string icon_file(const Icon& icon) {
  uint32_t w = uint32_t(icon.rows[0].size()), h = 0;
  while (h < icon.rows.size() && !icon.rows[h].empty()) ++h;
  // Rows are padded to whole bytes: 6 or 8 pixels take 1 byte, 9 would take 2.
  uint32_t stride = (w + 7) / 8;
  std::string out;
  out.push_back(char(LV_IMAGE_HEADER_MAGIC));
  out.push_back(char(LV_COLOR_FORMAT_I1));
  put16(out, 0);
  put16(out, w);
  put16(out, h);
  put16(out, stride);
  put16(out, 0);
  out.append(4, '\0');
  out.append(3, char(icon.grey));
  out.push_back('\xff');
  for (uint32_t y = 0; y < h; ++y) {
    // Each row is indexed up to the first row's width, so no row may be shorter than that.
    std::string row(stride, '\0');
    for (uint32_t x = 0; x < w; ++x) {
      // The leftmost pixel is the highest bit: "#.#.#." gives 0x80 | 0x20 | 0x08 = 0xA8.
      if (icon.rows[y][x] == '#') row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
    }
    out += row;
  }
  return out;
}

}  // namespace

bool status_bar_icons_write(Storage* storage) {
  bool ok = true;
  // Parents come before children. The results are ignored here; a folder that is missing shows up
  // as a failed open below.
  for (const char* folder : {"/ext/apps_assets", "/ext/apps_assets/status_bar", STATUS_BAR_IMAGES}) {
    storage_simply_mkdir(storage, folder);
  }
  File* file = storage_file_alloc(storage);
  for (const Icon& icon : kIcons) {
    const std::string path = icon.path;
    std::string bytes = icon_file(icon);
    bool written = storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
                   storage_file_write(file, bytes.data(), bytes.size()) == bytes.size();
    // The close stands first in the condition so that it runs even after a failed open or a short
    // write.
    written = storage_file_close(file) && written;
    if (!written) {
      KOVA_LOG_E(TAG, "Cannot write %s", path.c_str());
      ok = false;
    }
  }
  storage_file_free(file);
  return ok;
}
