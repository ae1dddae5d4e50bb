// The focus timer's asset files, made by the tests themselves: animations
// of plain numbered frames and small images, put on the card where the
// widgets look for them.
#pragma once

#include <string>
#include <vector>

#include "kova/core/record.h"
#include "lv_storage_fs.h"
#include "storage/client/storage.h"
#include "storage_files.h"

namespace tavo_assets {

inline void put_word(std::string& out, uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(char(word >> (8 * i)));
}

// An ".anim" file whose frame f is filled with the RGB colour `colors[f %
// colors.size()]`.
inline std::string anim_file(uint32_t frames, uint32_t fps, uint32_t w, uint32_t h,
                             const std::vector<uint32_t>& colors) {
  std::string out;
  for (uint32_t word : {105u, 0u, fps, 3u, w, h, frames}) put_word(out, word);
  for (uint32_t f = 0; f < frames; ++f) {
    uint32_t c = colors[f % colors.size()];
    for (uint32_t i = 0; i < w * h; ++i) {
      out.push_back(char(c));  // blue, green, red
      out.push_back(char(c >> 8));
      out.push_back(char(c >> 16));
    }
  }
  return out;
}

// An ARGB8888 ".bin" image: one text row a pixel row, '#' the colour, any
// other character transparent.
inline std::string bin_image(const std::vector<std::string>& rows, uint32_t color) {
  auto w = uint32_t(rows[0].size()), h = uint32_t(rows.size());
  std::string out;
  put_word(out, 0x19u | (0x10u << 8));
  put_word(out, w | (h << 16));
  put_word(out, w * 4);
  for (const std::string& row : rows) {
    for (char c : row) {
      bool on = c == '#';
      out.push_back(char(color));
      out.push_back(char(color >> 8));
      out.push_back(char(color >> 16));
      out.push_back(char(on ? 0xFF : 0));
    }
  }
  return out;
}

inline void mkdirs(Storage* storage, const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    storage_simply_mkdir(storage, path.substr(0, at).c_str());
  }
}

// Puts the file at its path, making its folders.
inline bool put(const std::string& path, const std::string& bytes) {
  auto* storage = static_cast<Storage*>(kova_record_open(RECORD_STORAGE));
  mkdirs(storage, path);
  bool ok = storage_test_put(storage, path, bytes);
  kova_record_close(RECORD_STORAGE);
  return ok;
}

}  // namespace tavo_assets
