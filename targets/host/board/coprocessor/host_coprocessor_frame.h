// The link's frames as the co-processor builds and checks them: 1024 bytes,
// a status byte (0..15 a channel's data, 17 Open), a 16-bit little-endian
// data size, 1019 data bytes and a CRC-16 at offset 1022 over the first
// 3 + data size bytes. The co-processor is an independent peer: it keeps its
// own codec rather than the device's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

constexpr size_t kHostCoprocessorFrameSize = 1024;
constexpr size_t kHostCoprocessorFrameDataSize = 1019;
constexpr uint8_t kHostCoprocessorFrameOpen = 17;
constexpr uint8_t kHostCoprocessorChannelCount = 16;

using HostCoprocessorFrame = std::array<uint8_t, kHostCoprocessorFrameSize>;

// Polynomial 0x0007, initial value 0, most significant bit first, no
// reflection and no final XOR.
uint16_t host_coprocessor_crc16(std::span<const uint8_t> bytes);

// A frame with `status` and `data` (at most 1019 bytes; more is cut). The
// bytes past the data are zero.
HostCoprocessorFrame host_coprocessor_frame_encode(uint8_t status, std::span<const uint8_t> data);
// An Open frame of `channel`.
HostCoprocessorFrame host_coprocessor_frame_open(uint8_t channel);

struct HostCoprocessorFrameView {
  uint8_t status;
  std::span<const uint8_t> data;  // into the frame
};
// The frame's status and data, or nothing when its status, size or check
// is wrong.
std::optional<HostCoprocessorFrameView> host_coprocessor_frame_decode(const HostCoprocessorFrame& frame);
