// Inputs that carry link frames: each two bytes of length (little-endian,
// cut to `max_length`) and up to that many bytes, the rest zero.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

template <typename Deliver>
void fuzz_for_each_frame(const uint8_t* data, size_t size, size_t max_frames, size_t max_length, Deliver deliver) {
  std::vector<uint8_t> frame;
  for (size_t at = 0, frames = 0; at + 2 <= size && frames < max_frames; ++frames) {
    const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), max_length);
    at += 2;
    const size_t n = std::min(length, size - at);
    frame.assign(std::max<size_t>(length, 1), 0);
    std::memcpy(frame.data(), data + at, n);
    deliver(frame.data(), length);
    at += n;
  }
}
