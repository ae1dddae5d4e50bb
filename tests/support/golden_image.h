// Golden images as PNG files (link PNG::PNG), compared pixel for pixel, as
// golden.h does text. A mismatch also leaves a difference image: the
// golden in dim grey with the differing pixels in red.
#pragma once

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "golden.h"

// Pixels as the display keeps them: one grey byte, or three bytes B, G, R.
enum GoldenPixels : uint8_t { GoldenPixelsGrey = 1, GoldenPixelsBgr = 3 };

struct GoldenImage {
  const std::vector<uint8_t>& pixels;
  int32_t width, height;
  GoldenPixels format;
};

// The image as PNG rows: RGB for BGR pixels, grey for grey ones.
inline bool golden_write_png(const std::string& path, const GoldenImage& image) {
  // Not fopen: on a firmware thread that opens the device's own files.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (f == nullptr) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  const bool rgb = image.format == GoldenPixelsBgr;
  png_set_IHDR(png, info, uint32_t(image.width), uint32_t(image.height), 8,
               rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(image.width) * 3);
  for (int32_t y = 0; y < image.height; ++y) {
    if (rgb) {
      for (int32_t x = 0; x < image.width; ++x) {
        const uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 3];
        row[size_t(x) * 3] = p[2];
        row[size_t(x) * 3 + 1] = p[1];
        row[size_t(x) * 3 + 2] = p[0];
      }
    } else {
      std::memcpy(row.data(), &image.pixels[size_t(y) * image.width], size_t(image.width));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return true;
}

// The PNG file in the pixels' own layout; empty when missing, unreadable or
// of another size.
inline std::vector<uint8_t> golden_read_png(const std::string& path, int32_t width, int32_t height,
                                            GoldenPixels format) {
  std::vector<uint8_t> out;
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  // Read here, not by libpng's fopen (see golden_write_png).
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty() || !png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = format == GoldenPixelsBgr ? PNG_FORMAT_BGR : PNG_FORMAT_GRAY;
  if (int32_t(image.width) != width || int32_t(image.height) != height) {
    png_image_free(&image);
    return out;
  }
  out.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) out.clear();
  return out;
}

// `image` against the PNG file `path`.
inline void golden_expect_image(const std::string& path, const GoldenImage& image) {
  const size_t bpp = image.format;
  const std::vector<uint8_t> want = golden_read_png(path, image.width, image.height, image.format);
  size_t differ = 0, first = 0;
  if (want.size() == image.pixels.size()) {
    for (size_t px = want.size() / bpp; px-- > 0;) {
      if (std::memcmp(&want[px * bpp], &image.pixels[px * bpp], bpp) != 0) ++differ, first = px;
    }
    if (differ == 0) return;
  }
  if (golden_update()) {
    EXPECT_TRUE(golden_write_png(path, image)) << path;
    ADD_FAILURE() << "wrote the golden " << path << " anew: look at it and run again without TAVO_UPDATE_GOLDEN";
    return;
  }
  const std::string actual = golden_out_path(path, ".actual.png");
  EXPECT_TRUE(golden_write_png(actual, image)) << actual;
  if (want.size() != image.pixels.size()) {
    ADD_FAILURE() << "missing or unreadable golden " << path << " (" << image.width << " x " << image.height
                  << "); the actual image is in " << actual << " (TAVO_UPDATE_GOLDEN=1 writes it as the golden)";
    return;
  }
  std::vector<uint8_t> marks(image.pixels.size() / bpp * 3);
  for (size_t px = 0; px < want.size() / bpp; ++px) {
    const bool same = std::memcmp(&want[px * bpp], &image.pixels[px * bpp], bpp) == 0;
    const uint8_t grey = uint8_t(want[px * bpp + bpp / 2] / 4);
    marks[px * 3] = same ? grey : 0;
    marks[px * 3 + 1] = same ? grey : 0;
    marks[px * 3 + 2] = same ? grey : 255;
  }
  const std::string diff = golden_out_path(path, ".diff.png");
  EXPECT_TRUE(golden_write_png(diff, GoldenImage{marks, image.width, image.height, GoldenPixelsBgr})) << diff;
  const size_t w = size_t(image.width);
  ADD_FAILURE() << "differs from the golden " << path << " in " << differ << " pixels, first at x " << first % w
                << " y " << first / w << ": want " << int(want[first * bpp + bpp / 2]) << " got "
                << int(image.pixels[first * bpp + bpp / 2]) << "; the actual image is in " << actual
                << ", the difference in " << diff << " (TAVO_UPDATE_GOLDEN=1 writes it as the golden)";
}
