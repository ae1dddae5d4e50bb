// The ".anim" header check: the file's own rules, and broken headers from
// the card refused with a log line instead of a crash, a wrapped size or a
// timer that fires at every tick.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "gui/modules/anim_image/anim_image_file.h"

namespace {

std::vector<uint8_t> header_bytes(const AnimImageFileHeader& h) {
  std::vector<uint8_t> out;
  for (uint32_t w : {h.magic, h.format_version, h.fps, h.bytes_per_pixel, h.width, h.height, h.frame_count}) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  }
  return out;
}

constexpr AnimImageFileHeader kTwoFrontFrames{105, 0, 25, 3, 72, 16, 2};

class AnimImageFileTest : public CoreTest {
 protected:
  // Validates in a firmware thread; the log lines it wrote come back.
  bool validate(const AnimImageFileHeader& h, uint64_t size, std::string* lines = nullptr) {
    size_t from = log().size();
    bool ok = false;
    run_thread([&] { ok = anim_image_validate_header(&h, size); });
    if (lines != nullptr) *lines = log().substr(from);
    return ok;
  }
};

}  // namespace

TEST(AnimImageFile, TheHeaderIsReadLittleEndian) {
  std::vector<uint8_t> bytes = header_bytes(kTwoFrontFrames);
  AnimImageFileHeader h = anim_image_header_parse(bytes.data());
  EXPECT_EQ(std::memcmp(&h, &kTwoFrontFrames, sizeof h), 0);
  EXPECT_EQ(anim_image_header_frame_size(&h), 3456u);
  EXPECT_EQ(anim_image_header_frame_offset(&h, 1), 28u + 3456u);
}

TEST_F(AnimImageFileTest, TwoFrontFramesMustBeExactly6940Bytes) {
  std::string lines;
  EXPECT_TRUE(validate(kTwoFrontFrames, 6940));
  for (uint64_t size : {6939u, 6941u}) {
    EXPECT_FALSE(validate(kTwoFrontFrames, size, &lines)) << size;
    EXPECT_NE(lines.find("Frames: 2, BPP: 3, Width: 72, Height: 16"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Incorrect file size: " + std::to_string(size) + ". Expected size: 6940"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Corrupt or invalid file"), std::string::npos);
  }
}

TEST_F(AnimImageFileTest, OneHundredFramesASecondAtMost) {
  AnimImageFileHeader h = kTwoFrontFrames;
  h.fps = 100;
  EXPECT_TRUE(validate(h, 6940));
  h.fps = 101;
  std::string lines;
  EXPECT_FALSE(validate(h, 6940, &lines));
  EXPECT_NE(lines.find("Unsupported fps: 101. Must be less than 100"), std::string::npos) << lines;
}

TEST_F(AnimImageFileTest, GreyFramesTakeOneBytePerPixel) {
  EXPECT_TRUE(validate({105, 0, 10, 1, 160, 80, 3}, 28 + 3 * 12800));
}

// Broken headers as a user's card may hold them; each is refused with its
// own line and the closing one.
TEST_F(AnimImageFileTest, BrokenHeadersAreRefused) {
  struct Case {
    const char* what;
    AnimImageFileHeader header;
    uint64_t size;
    const char* line;
  };
  // clang-format off
  const Case cases[] = {
      {"magic", {104, 0, 25, 3, 72, 16, 2}, 6940, "Invalid magic num: 104"},
      {"version", {105, 1, 25, 3, 72, 16, 2}, 6940, "Invalid  format version: 1"},
      {"bytes per pixel", {105, 0, 25, 4, 72, 16, 2}, 6940, "Unsupported bytes per pixel: 4. Must be 3 (RGB888) or 1 (L8)"},
      // 0 frames a second gives a timer period of 0.
      {"fps 0", {105, 0, 0, 3, 72, 16, 2}, 6940, "Unsupported fps: 0. Must be at least 1"},
      {"width 0", {105, 0, 25, 3, 0, 16, 2}, 28, "Empty animation: no pixels or no frames"},
      {"height 0", {105, 0, 25, 3, 72, 0, 2}, 28, "Empty animation: no pixels or no frames"},
      {"no frames", {105, 0, 25, 3, 72, 16, 0}, 28, "Empty animation: no pixels or no frames"},
      // 65536 x 65536 x 1 x 1 is 2^32: 28 bytes in 32-bit arithmetic, the
      // size of a header-only file.
      {"size wraps 32 bits", {105, 0, 25, 1, 65536, 65536, 1}, 28, "Frame too large"},
      // Frames within the limit whose sum wraps: 38400 x 111849 = 2^32 + 34304.
      {"frame data wraps 32 bits", {105, 0, 25, 3, 160, 80, 111849}, 28 + 34304, "Incorrect file size: 34332. Expected size: 4295001628"},
      {"frame larger than any display", {105, 0, 25, 3, 320, 240, 1}, 28 + 230400, "Frame too large: 230400 bytes"},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string lines;
    EXPECT_FALSE(validate(c.header, c.size, &lines)) << c.what;
    EXPECT_NE(lines.find(c.line), std::string::npos) << c.what << ": " << lines;
    EXPECT_NE(lines.find("Corrupt or invalid file"), std::string::npos) << c.what;
  }
}
