// The Matter service's own records: the service object, the synchronous
// requests, and the steps of the frame path (for tests and fuzzing).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "intercom/intercom.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/message_queue.h"
#include "matter/matter.h"

constexpr uint32_t MATTER_FRAME_QUEUE_SIZE = 4;
// Frames of other types held during a commissioning wait; the co-processor
// sends a handful at most, so more than this is a peer gone wrong.
constexpr size_t MATTER_HELD_FRAMES_MAX = 8;

typedef enum : uint8_t {
  MatterApiRequestTypeGetSwitchState = 0,
  MatterApiRequestTypeSetSwitchState = 1,
  MatterApiRequestTypeReset = 2,
  MatterApiRequestTypeCommission = 3,
  MatterApiRequestTypeGetFabricCount = 4,
} MatterApiRequestType;

typedef struct {
  KovaApiLock lock;
  MatterApiRequestType type;
  KovaString* qr_code;
  KovaString* manual_code;
  size_t window_duration;  // seconds
  bool switch_state;
  uint8_t fabric_count;
} MatterApiRequest;

struct MatterSrv {
  KovaEventLoop* event_loop;
  KovaMessageQueue* frame_queue;    // of MatterIntercomFrame, from the co-processor
  KovaMessageQueue* request_queue;  // of MatterApiRequest*
  KovaPubSub* pubsub;
  IntercomChannel* intercom;
  bool switch_state;
  uint8_t commissioned_fabrics;
  // Held during a commissioning wait, oldest first.
  std::array<MatterIntercomFrame, MATTER_HELD_FRAMES_MAX> held;
  size_t held_count;
};

MatterSrv* matter_srv_alloc(void);
// The link's receive thread: checks one frame and queues it without waiting.
void matter_forward_frame_to_thread(const void* data, size_t size, void* context);
// True when a frame from the co-processor has the size, a type it may send
// and a payload of that type's form (logs the reason otherwise).
bool matter_frame_is_acceptable(const void* data, size_t size);
// The service's thread.
void matter_handle_frame(void* object, void* context);
void matter_handle_api_request(void* object, void* context);
// Waits up to `timeout` ticks for a frame of `type` and copies its union
// part (at most `size` bytes) to `out`. Frames of other types go to `held`
// (oldest first); the request's handler dispatches them once its caller is
// released.
bool matter_pick_frame_of_type(MatterSrv* matter, MatterIntercomFrameType type, void* out, size_t size,
                               uint32_t timeout);
