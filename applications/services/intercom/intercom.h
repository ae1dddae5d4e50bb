// The link to the radio co-processor: sixteen channels carried in fixed
// 1024-byte frames over USART1 with RTS/CTS.
//
// How it works. One transmit slot (a semaphore) serialises every sender:
// the holder fills the one transmit frame and the service thread sends it
// by DMA, releasing the slot when the transfer ends. A receive thread takes
// whole frames by DMA and runs the channel's callback on each. Both ends
// align on frame boundaries through a handshake on the serial line that the
// shared request pin starts; the slot stays closed until the first one
// succeeds. A corrupted frame or a transmission stalled for 1000 ms is
// reported on the pubsub, then the link resynchronises (retrying every
// 500 ms); the synchronisation holds the slot until it succeeds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova/core/base.h"
#include "kova/core/pubsub.h"

#define RECORD_INTERCOM "intercom"

typedef enum : uint8_t {
  IntercomChannelIdInput = 0,
  IntercomChannelIdWifi = 1,
  IntercomChannelIdWifiData = 2,
  IntercomChannelIdStatusLights = 3,
  IntercomChannelIdCli = 4,
  IntercomChannelIdBle = 5,
  IntercomChannelIdCryptoBackup = 6,
  IntercomChannelIdMatter = 7,
  IntercomChannelIdDebug = 15,
  IntercomChannelIdMax = 16,
} IntercomChannelId;

enum : uint8_t {
  IntercomFrameCommandMin = 16,
  IntercomFrameCommandOpen = 17,
  IntercomFrameCommandMax = 18,
};

constexpr size_t INTERCOM_FRAME_SIZE = 1024;
constexpr size_t INTERCOM_FRAME_DATA_SIZE = 1019;

#pragma pack(push, 1)
typedef struct {
  uint8_t status_byte;
  uint16_t data_size;
  uint8_t data[INTERCOM_FRAME_DATA_SIZE];
  uint16_t check;
} IntercomFrame;

typedef struct {
  uint8_t channel_id;
} IntercomOpenCommandPayload;
#pragma pack(pop)
static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE);

typedef enum : uint8_t {
  IntercomEventTypeError = 0,
  IntercomEventTypeSyncStateChanged = 1,
} IntercomEventType;

typedef struct {
  IntercomEventType type;
  union {
    const char* message;
    bool is_in_sync;
  };
} IntercomEvent;

typedef enum : uint8_t {
  IntercomErrorSync = 0,
  IntercomErrorFraming = 1,
  IntercomErrorTransmit = 2,
} IntercomError;

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

// data points into the receive buffer and is valid only during the call.
typedef void (*IntercomRxCallback)(const void* data, size_t size, void* context);

int32_t intercom_srv(void* context);

// Blocks until the first synchronisation; returns once the Open frame is
// handed over (it does not wait for the peer's).
IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback callback,
                                       void* context);
// Bytes handed over within `timeout` ticks (KovaWaitForever: no limit);
// 0 when the peer has not opened the channel in time.
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout);
KovaPubSub* intercom_get_pubsub(Intercom* intercom);
void intercom_error_handling_disable(Intercom* intercom);
void intercom_error_handling_enable(Intercom* intercom);

// Frames.
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);
bool intercom_frame_is_valid(const IntercomFrame* frame);
void intercom_construct_open_frame(IntercomFrame* frame, IntercomChannelId channel_id);
void intercom_dump_frame(const IntercomFrame* frame);
// The log name of a channel, or null for the unnamed ones.
const char* intercom_channel_name(uint8_t channel_id);
