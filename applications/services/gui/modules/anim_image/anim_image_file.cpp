/*
 * Decodes the 28-byte header of an animation file and decides whether the file can be played. The
 * caller parses the raw bytes first, then validates the result against the file's real size, and
 * only then asks for frame sizes and offsets. Those last two helpers do plain 32-bit arithmetic
 * and rely on the limits that validation has set.
 */
#include "anim_image_file.h"

#include "kova/core/check.h"
#include "kova/core/log.h"

#define TAG "AnimImage"

namespace {

// Builds the word byte by byte, so neither the host's byte order nor the alignment of `p` matters:
// 69 00 00 00 (hex) gives 105, the magic.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool check_header(const AnimImageFileHeader& h, uint64_t file_size) {
  if (h.magic != kAnimImageMagic) {
    KOVA_LOG_E(TAG, "Invalid magic num: %ld", long(h.magic));
    return false;
  }
  if (h.format_version != kAnimImageFormatVersion) {
    KOVA_LOG_E(TAG, "Invalid  format version: %ld", long(h.format_version));
    return false;
  }
  if (h.fps > kAnimImageMaxFps) {
    KOVA_LOG_E(TAG, "Unsupported fps: %ld. Must be less than %d", long(h.fps), int(kAnimImageMaxFps));
    return false;
  }
  // A rate of 0 would make a timer period of 0: a frame at every tick.
  if (h.fps == 0) {
    KOVA_LOG_E(TAG, "Unsupported fps: 0. Must be at least 1");
    return false;
  }
  if (h.bytes_per_pixel != 3 && h.bytes_per_pixel != 1) {
    KOVA_LOG_E(TAG, "Unsupported bytes per pixel: %lu. Must be 3 (RGB888) or 1 (L8)", (unsigned long)h.bytes_per_pixel);
    return false;
  }
  uint64_t frame_size = uint64_t(h.width) * h.height * h.bytes_per_pixel;
  uint64_t expected = kAnimImageHeaderSize + frame_size * h.frame_count;  // < 2^113: no wrap
  // The size must match exactly, so both a cut-off file and one with extra bytes at the end are
  // refused. With 160 x 80 pixels, 3 bytes each and 10 frames, a frame is 38400 bytes and the file
  // must have 28 + 384000 = 384028.
  if (frame_size == 0 || h.frame_count == 0 || frame_size > kAnimImageMaxFrameSize || expected > UINT32_MAX ||
      expected != file_size) {
    KOVA_LOG_E(TAG, "Frames: %ld, BPP: %ld, Width: %ld, Height: %ld", long(h.frame_count), long(h.bytes_per_pixel),
               long(h.width), long(h.height));
    if (frame_size == 0 || h.frame_count == 0) {
      KOVA_LOG_E(TAG, "Empty animation: no pixels or no frames");
    } else if (frame_size > kAnimImageMaxFrameSize) {
      KOVA_LOG_E(TAG, "Frame too large: %llu bytes. Must be at most %lu", (unsigned long long)frame_size,
                 (unsigned long)kAnimImageMaxFrameSize);
    } else {
      KOVA_LOG_E(TAG, "Incorrect file size: %llu. Expected size: %llu", (unsigned long long)file_size,
                 (unsigned long long)expected);
    }
    return false;
  }
  return true;
}

}  // namespace

AnimImageFileHeader anim_image_header_parse(const uint8_t* bytes) {
  kova_check(bytes != nullptr);
  AnimImageFileHeader h;
  // The order here is the order of the words in the file; word i starts at byte 4 * i, so
  // frame_count comes from bytes 24 to 27.
  uint32_t* words[] = {&h.magic, &h.format_version, &h.fps, &h.bytes_per_pixel, &h.width, &h.height, &h.frame_count};
  for (size_t i = 0; i < 7; ++i) *words[i] = le32(bytes + 4 * i);
  return h;
}

bool anim_image_validate_header(const AnimImageFileHeader* header, uint64_t file_size) {
  kova_check(header != nullptr);
  if (check_header(*header, file_size)) return true;
  KOVA_LOG_E(TAG, "Corrupt or invalid file");
  return false;
}

uint32_t anim_image_header_frame_size(const AnimImageFileHeader* header) {
  kova_check(header != nullptr);
  return header->width * header->height * header->bytes_per_pixel;
}

// Frames follow the header back to back: with frames of 38400 bytes, frame 2 starts at 28 + 76800
// = 76828.
uint32_t anim_image_header_frame_offset(const AnimImageFileHeader* header, uint32_t index) {
  kova_check(index < header->frame_count);
  return kAnimImageHeaderSize + index * anim_image_header_frame_size(header);
}
