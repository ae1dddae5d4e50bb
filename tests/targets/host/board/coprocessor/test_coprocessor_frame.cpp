// The co-processor's own frame codec, checked against the link's vectors.
#include <gtest/gtest.h>

#include <string_view>

#include "board/coprocessor/host_coprocessor_frame.h"

namespace {

// Encodes frames with the model's codec, alters chosen bytes and decodes them again. A frame is
// 1024 bytes: status at 0, a little-endian size at 1, up to 1019 data bytes from 3, and a
// little-endian check at 1022. The check spans header and data, so a test aimed at another rule
// recomputes it after its change.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(CoprocessorFrame, CheckValues) {
  EXPECT_EQ(host_coprocessor_crc16(bytes("123456789")), 0xEF6F);
  EXPECT_EQ(host_coprocessor_crc16({}), 0x0000);
  const HostCoprocessorFrame open = host_coprocessor_frame_open(4);
  EXPECT_EQ(open[0], 0x11);
  EXPECT_EQ(open[1], 0x01);
  EXPECT_EQ(open[2], 0x00);
  EXPECT_EQ(open[3], 0x04);
  EXPECT_EQ(open[1022] | (open[1023] << 8), 0x450E);  // little-endian on the wire
}

TEST(CoprocessorFrame, EncodeDecodeRoundTrip) {
  // The edges of the size range: no data, one byte, and the full 1019 (3 + 1019 + 2 = 1024).
  for (size_t size : {size_t{0}, size_t{1}, size_t{4}, size_t{1019}}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
    const HostCoprocessorFrame frame = host_coprocessor_frame_encode(3, data);
    auto view = host_coprocessor_frame_decode(frame);
    ASSERT_TRUE(view) << size;
    EXPECT_EQ(view->status, 3);
    EXPECT_EQ(std::vector<uint8_t>(view->data.begin(), view->data.end()), data);
  }
}

TEST(CoprocessorFrame, BytesPastTheDataAreNotCovered) {
  HostCoprocessorFrame frame = host_coprocessor_frame_encode(0, bytes("abcd"));
  // Offset 7 is the first byte after the four data bytes, and 1021 the last before the check.
  frame[3 + 4] ^= 0xFF;
  frame[1021] = 0x42;
  EXPECT_TRUE(host_coprocessor_frame_decode(frame));
}

TEST(CoprocessorFrame, InvalidFramesAreRefused) {
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  // clang-format off
  const Case cases[] = {
      {"status 16", 0, 16},        {"status 18", 0, 18},         {"status 255", 0, 255},
      {"size 1020", 1, 0xFC},      {"a data byte changed", 3, 'x'}, {"the check changed", 1022, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    HostCoprocessorFrame frame = host_coprocessor_frame_encode(1, bytes("abcd"));
    if (c.at == 1) {
      frame[1] = 0xFC;  // 1020
      frame[2] = 0x03;
      // A check that would match the wrong size: still refused by the size.
      const uint16_t check = host_coprocessor_crc16(std::span(frame).first(3 + 1019));
      frame[1022] = static_cast<uint8_t>(check);
      frame[1023] = static_cast<uint8_t>(check >> 8);
    } else {
      // A byte that already holds the case's value gets one more, so the frame really changes.
      frame[c.at] = c.value == frame[c.at] ? static_cast<uint8_t>(c.value + 1) : c.value;
      // The check is made to match the new status, so the refusal must come from the status
      // itself.
      if (c.at == 0) {
        const uint16_t check = host_coprocessor_crc16(std::span(frame).first(3 + 4));
        frame[1022] = static_cast<uint8_t>(check);
        frame[1023] = static_cast<uint8_t>(check >> 8);
      }
    }
    EXPECT_FALSE(host_coprocessor_frame_decode(frame)) << c.what;
  }
}

}  // namespace
