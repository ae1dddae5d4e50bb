// Animation files (".anim"): a 28-byte little-endian header of seven 32-bit
// words, then the raw frames, row-major, without padding (3 bytes a pixel in
// the graphics library's RGB888 order blue, green, red, or 1 byte of grey).
//
// The file comes from the memory card, so every header is checked against
// the file's real size before a byte of a frame is trusted: sizes are
// worked out in 64 bits, and a header whose frame data does not fit 32 bits,
// whose frame is empty or larger than kAnimImageMaxFrameSize, or whose frame
// count or rate is 0 is refused like any other broken header.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kAnimImageMagic = 105;
inline constexpr uint32_t kAnimImageFormatVersion = 0;
inline constexpr uint32_t kAnimImageHeaderSize = 28;
inline constexpr uint32_t kAnimImageMaxFps = 100;
// One frame is kept in memory per widget: at most a full back-display frame
// in RGB888 (160 x 80 x 3) and some room, never a heap-sized surprise.
inline constexpr uint32_t kAnimImageMaxFrameSize = 65536;

typedef struct {
  uint32_t magic;
  uint32_t format_version;
  uint32_t fps;
  uint32_t bytes_per_pixel;
  uint32_t width;
  uint32_t height;
  uint32_t frame_count;
} AnimImageFileHeader;
static_assert(sizeof(AnimImageFileHeader) == kAnimImageHeaderSize);

// The header from its 28 bytes as stored (little-endian).
AnimImageFileHeader anim_image_header_parse(const uint8_t* bytes);

// true when the header describes a playable file of exactly `file_size`
// bytes. Each fault is logged at Error under "AnimImage", followed by
// "Corrupt or invalid file".
bool anim_image_validate_header(const AnimImageFileHeader* header, uint64_t file_size);

// For a valid header: the bytes of one frame, and where frame `index` starts.
uint32_t anim_image_header_frame_size(const AnimImageFileHeader* header);
uint32_t anim_image_header_frame_offset(const AnimImageFileHeader* header, uint32_t index);
