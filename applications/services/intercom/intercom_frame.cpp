// Frames: check, validation, the Open frame, the dump.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "intercom/intercom_i.h"
#include "kova/core/check.h"
#include "kova/core/log.h"

namespace {

// clang-format off
constexpr const char* intercom_channel_names[IntercomChannelIdMax] = {
    "Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble", "CryptoBackup", "Matter",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "Debug",
};
// clang-format on

// Polynomial 0x0007 has degree below 8, so a XOR a<<1 XOR a<<2 stands in for the table.
uint16_t crc16_update(uint16_t crc, uint8_t byte) {
  // a fits in 8 bits, so the shifts lose nothing. Starting from 0, byte 0x01 gives 1 ^ 2 ^ 4 =
  // 0x0007; a following 0x00 moves that up to 0x0700.
  uint16_t a = static_cast<uint16_t>(byte ^ (crc >> 8));
  return static_cast<uint16_t>(a ^ (a << 1) ^ (a << 2) ^ (crc << 8));
}

}  // namespace

const char* intercom_channel_name(uint8_t channel_id) {
  return channel_id < IntercomChannelIdMax ? intercom_channel_names[channel_id] : nullptr;
}

uint16_t intercom_crc16(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint16_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc = crc16_update(crc, bytes[i]);
  }
  return crc;
}

// Covers the status byte, the two size bytes and the data in use, but not the check field: 4 bytes
// for an Open frame, 1022 for a full one. Bytes after data_size do not count.
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
  kova_check(frame != nullptr);
  uint16_t data_size = frame->data_size;
  // A corrupted size must not take the check past the data.
  return intercom_crc16(frame, 3 + std::min<size_t>(data_size, INTERCOM_FRAME_DATA_SIZE));
}

// Accepts status 0 to 15 and 17 with a size of 0 to 1019, so a channel callback can be called with
// size 0.
bool intercom_frame_is_valid(const IntercomFrame* frame) {
  kova_check(frame != nullptr);
  if (frame->status_byte > IntercomFrameCommandOpen || frame->status_byte == IntercomFrameCommandMin) {
    return false;
  }
  uint16_t data_size = frame->data_size;
  if (data_size >= INTERCOM_FRAME_DATA_SIZE + 1) {
    return false;
  }
  uint16_t check = frame->check;
  return check == intercom_frame_get_checksum(frame);
}

void intercom_construct_open_frame(IntercomFrame* frame, IntercomChannelId channel_id) {
  kova_check(frame != nullptr && channel_id < IntercomChannelIdMax);
  frame->status_byte = IntercomFrameCommandOpen;
  frame->data_size = sizeof(IntercomOpenCommandPayload);
  reinterpret_cast<IntercomOpenCommandPayload*>(frame->data)->channel_id = channel_id;
  // Computed last, since it covers the three fields set above.
  frame->check = intercom_frame_get_checksum(frame);
}

void intercom_dump_frame(const IntercomFrame* frame) {
  kova_check(frame != nullptr);
  // Header, 3 characters a byte, a line break every 32 bytes, the check.
  constexpr size_t kCapacity = 64 + INTERCOM_FRAME_DATA_SIZE * 3 + (INTERCOM_FRAME_DATA_SIZE / 32) * 2 + 32;
  char* text = static_cast<char*>(malloc(kCapacity));
  uint16_t data_size = frame->data_size;
  int used = snprintf(text, kCapacity, "status: %d\r\nsize  : %hu\r\ndata  : \r\n", frame->status_byte, data_size);
  size_t at = static_cast<size_t>(used);
  for (size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; ++i) {
    if (i != 0 && i % 32 == 0) {
      text[at++] = '\r';
      text[at++] = '\n';
    }
    at += static_cast<size_t>(snprintf(text + at, kCapacity - at, "%02X ", frame->data[i]));
  }
  uint16_t check = frame->check;
  at += static_cast<size_t>(snprintf(text + at, kCapacity - at, "\r\ncheck: 0x%04X", check));
  kova_log_tx(reinterpret_cast<const uint8_t*>(text), at);
  free(text);
}
