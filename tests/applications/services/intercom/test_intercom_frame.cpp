// Frames on their own: the check, what counts as valid, the Open frame, the dump.
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.h"
#include "intercom/intercom.h"
#include "intercom/intercom_i.h"
#include "link_peer.h"

namespace {

IntercomFrame frame_of(const std::vector<uint8_t>& bytes) {
  IntercomFrame frame;
  memcpy(&frame, bytes.data(), sizeof frame);
  return frame;
}

TEST(IntercomFrame, CheckVectors) {
  EXPECT_EQ(intercom_crc16("123456789", 9), 0xEF6F);
  EXPECT_EQ(LinkPeer::crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xEF6F);

  IntercomFrame frame;
  memset(&frame, 0xEE, sizeof frame);  // bytes beyond data_size carry no meaning
  intercom_construct_open_frame(&frame, IntercomChannelIdCli);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x11, 0x01, 0x00, 0x04}));
  EXPECT_EQ(intercom_frame_get_checksum(&frame), 0x450E);
  EXPECT_EQ(bytes[1022] | bytes[1023] << 8, 0x450E);
  EXPECT_TRUE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrame, ValidityByStatusSizeAndCheck) {
  struct Row {
    uint8_t status;
    uint16_t size;
    bool corrupt;
    bool valid;
  };
  // clang-format off
  static constexpr Row rows[] = {
      {0, 0, false, true},     {4, 1019, false, true}, {15, 7, false, true},   {17, 1, false, true},
      {16, 1, false, false},   {18, 1, false, false},  {255, 1, false, false}, {4, 1020, false, false},
      {4, 0xFFFF, false, false}, {4, 10, true, false},
  };
  // clang-format on
  std::vector<uint8_t> payload(1019);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  for (const Row& row : rows) {
    // The peer's check over the size as given (at most 1019 data bytes): a
    // correct check does not make a bad status or size valid.
    IntercomFrame frame = frame_of(LinkPeer::frame_bytes(row.status, payload.data(), row.size, row.corrupt));
    EXPECT_EQ(intercom_frame_is_valid(&frame), row.valid) << int(row.status) << " " << row.size;
  }
}

class IntercomDumpTest : public CoreTest {};

TEST_F(IntercomDumpTest, DumpWritesHeaderAllDataBytesInRowsOf32AndTheCheck) {
  static IntercomFrame frame;
  frame = frame_of(LinkPeer::frame_bytes(16, nullptr, 0));
  frame.data_size = 1020;
  for (size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; ++i) frame.data[i] = static_cast<uint8_t>(i);
  frame.check = 0xBEEF;
  size_t before = log().size();
  run_thread([] { intercom_dump_frame(&frame); });
  std::string text = log().substr(before);
  ASSERT_EQ(text.rfind("status: 16\r\nsize  : 1020\r\ndata  : \r\n00 01 02 ", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("1E 1F \r\n20 21 "), std::string::npos);
  EXPECT_NE(text.find("FE FF \r\n00 01 "), std::string::npos);  // byte 256 starts a row
  EXPECT_EQ(text.substr(text.size() - 21), "F9 FA \r\ncheck: 0xBEEF");
  size_t rows = 0;
  for (size_t at = text.find("data  : \r\n") + 10; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++rows;
  EXPECT_EQ(rows, 32u);  // 1019 bytes: 31 full rows, the last of 27, then the check line
}

}  // namespace
