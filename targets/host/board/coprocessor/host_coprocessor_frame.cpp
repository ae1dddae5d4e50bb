/*
 * Builds and checks the link's fixed-size frames: encoding writes the header, data and check, and
 * decoding recomputes the same CRC before handing out a view.
 */
#include "board/coprocessor/host_coprocessor_frame.h"

#include <algorithm>

uint16_t host_coprocessor_crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    // With a polynomial below x^8 the table entry of a is a ^ a<<1 ^ a<<2.
    const uint16_t a = static_cast<uint16_t>(b ^ (crc >> 8));
    // Nothing needs reducing again, as the shifted terms stay below bit 10; from crc 0, byte 0x01
    // gives 1 ^ 2 ^ 4 = 0x0007.
    crc = static_cast<uint16_t>(a ^ (a << 1) ^ (a << 2) ^ (crc << 8));
  }
  return crc;
}

HostCoprocessorFrame host_coprocessor_frame_encode(uint8_t status, std::span<const uint8_t> data) {
  HostCoprocessorFrame frame{};
  const size_t size = std::min(data.size(), kHostCoprocessorFrameDataSize);
  frame[0] = status;
  frame[1] = static_cast<uint8_t>(size);
  frame[2] = static_cast<uint8_t>(size >> 8);
  std::copy_n(data.begin(), size, frame.begin() + 3);
  // The zero padding is not covered; a full 1019 bytes end right before the check at 1022.
  const uint16_t check = host_coprocessor_crc16(std::span(frame).first(3 + size));
  frame[1022] = static_cast<uint8_t>(check);
  frame[1023] = static_cast<uint8_t>(check >> 8);
  return frame;
}

HostCoprocessorFrame host_coprocessor_frame_open(uint8_t channel) {
  const uint8_t payload[1] = {channel};
  return host_coprocessor_frame_encode(kHostCoprocessorFrameOpen, payload);
}

std::optional<HostCoprocessorFrameView> host_coprocessor_frame_decode(const HostCoprocessorFrame& frame) {
  const uint8_t status = frame[0];
  const size_t size = frame[1] | (frame[2] << 8);
  // The size must be bounded before the CRC, since first(3 + size) may not pass the array's end.
  if (status == 16 || status > kHostCoprocessorFrameOpen || size > kHostCoprocessorFrameDataSize) {
    return std::nullopt;
  }
  const uint16_t check = static_cast<uint16_t>(frame[1022] | (frame[1023] << 8));
  if (host_coprocessor_crc16(std::span(frame).first(3 + size)) != check) {
    return std::nullopt;
  }
  // The data points into the caller's frame, which must outlive the view.
  return HostCoprocessorFrameView{status, std::span(frame).subspan(3, size)};
}
