/*
 * Mirrors an on/off switch between this device and a peer on an intercom channel, and answers
 * callers from other threads. Two queues feed one event loop: one carries frames, checked and
 * copied in by the channel's receive callback, the other carries pointers to requests that live on
 * their callers' stacks. The cached switch state and fabric count are touched only by setup and
 * the loop's handlers, so they have no lock. Commissioning is the one request that waits for a
 * reply: it reads the frame queue itself and sets other frames aside until its caller is released.
 */
#include "matter/matter.h"

#include <cstdlib>
#include <cstring>

#include "kova/core/api_call.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "matter/matter_i.h"

#define TAG "MatterSrv"

namespace {

// Waits without limit for the link to take the frame; the check then insists that all 284 bytes
// went out, since the frame has a fixed size.
void matter_send_frame(MatterSrv* matter, const MatterIntercomFrame& frame) {
  const size_t sent = intercom_tx(matter->intercom, &frame, sizeof frame, KovaWaitForever);
  kova_check(sent == sizeof frame);
}

void matter_send_type(MatterSrv* matter, MatterIntercomFrameType type, uint8_t value = 0) {
  MatterIntercomFrame frame{};  // the bytes after the payload stay zero
  frame.type = type;
  // raw shares its first byte with switch_state.value, so this one write serves the switch frame;
  // Reset and Commission leave it 0.
  frame.raw[0] = value;
  matter_send_frame(matter, frame);
}

// The event sits on the caller's stack and is passed by address, so a subscriber that needs it
// later must copy it.
void matter_publish(MatterSrv* matter, MatterEvent event) { kova_pubsub_publish(matter->pubsub, &event); }

// A text field ends within its bytes and holds printable characters only:
// the codes reach consoles and screens as they stand.
bool matter_code_is_text(const char* field, size_t size) {
  // strnlen gives the field's size when no terminator is found, so length == size means
  // unterminated text. The 27-byte manual code can thus hold at most 26 characters.
  const size_t length = strnlen(field, size);
  if (length == 0 || length == size) return false;
  for (size_t i = 0; i < length; i++) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7E).
    if (field[i] < 0x20 || field[i] > 0x7E) return false;
  }
  return true;
}

void matter_dispatch(MatterSrv* matter, const MatterIntercomFrame& frame) {
  switch (frame.type) {
    case MatterIntercomFrameTypeSwitchState: {
      // The cache is updated before the event goes out, so it already agrees with what subscribers
      // are told.
      matter->switch_state = frame.switch_state.value != 0;
      MatterEvent event{};
      event.type = MatterEventTypeSwitchState;
      event.switch_state.value = matter->switch_state;
      matter_publish(matter, event);
      break;
    }
    case MatterIntercomFrameTypeCommissionStatus: {
      MatterEvent event{};
      event.type = MatterEventTypeCommissioning;
      event.commissioning.status = frame.commission_status.status;
      matter_publish(matter, event);
      break;
    }
    // Only the count is stored, without an event; matter_is_commissioned reads it later.
    case MatterIntercomFrameTypeFabricCountUpdate:
      matter->commissioned_fabrics = frame.fabric_count_update.fabric_count;
      break;
    case MatterIntercomFrameTypePairingCodes:
      // Its request timed out, or the co-processor sent it unasked.
      KOVA_LOG_W(TAG, "Pairing codes outside a commissioning request dropped");
      break;
    default:
      // matter_frame_is_acceptable let no other type in.
      kova_crash("unexpected Matter frame type");
  }
}

// Dispatches in index order, which is order of arrival, then empties the list so that the next
// wait starts with all of its places free.
void matter_handle_held_frames(MatterSrv* matter) {
  for (size_t i = 0; i < matter->held_count; i++) matter_dispatch(matter, matter->held[i]);
  matter->held_count = 0;
}

// Runs inside the request handler, so the event loop stands still for the whole wait and other
// callers' requests stay pending. Strings and duration are cleared first: on a timeout the early
// return leaves them as the failure result.
void matter_commission(MatterSrv* matter, MatterApiRequest* request) {
  kova_string_reset(request->qr_code);
  kova_string_reset(request->manual_code);
  request->window_duration = 0;
  matter_send_type(matter, MatterIntercomFrameTypeCommission);
  MatterIntercomFrame frame{};
  // Copies the full 283-byte payload, which the codes fill exactly (256 + 27). The local frame's
  // type is not filled in, so only pairing_codes may be read from it.
  if (!matter_pick_frame_of_type(matter, MatterIntercomFrameTypePairingCodes, frame.raw, sizeof frame.raw,
                                 kova_ms_to_ticks(MATTER_COMMISSIONING_TIMEOUT_MS))) {
    KOVA_LOG_E(TAG, "Commissioning response timeout");
    return;
  }
  // Checked on arrival: both fields end within their bytes.
  KOVA_LOG_I(TAG, "QR code: %s", frame.pairing_codes.qr_code);
  KOVA_LOG_I(TAG, "Manual code: %s", frame.pairing_codes.manual_code);
  kova_string_set_str(request->qr_code, frame.pairing_codes.qr_code);
  kova_string_set_str(request->manual_code, frame.pairing_codes.manual_code);
  // The length is this side's constant; the pairing codes frame carries no duration.
  request->window_duration = MATTER_COMMISSIONING_WINDOW_S;
}

// Queues the address of the caller's request and blocks until the handler unlocks it, which is
// what lets the request live on the caller's stack.
void matter_synchronous_request(MatterSrv* matter, MatterApiRequest* request) {
  kova_check(matter != nullptr);
  kova_api_call_pointer(matter->request_queue, request, &MatterApiRequest::lock);
}

// Zeroes the fields a request type does not use, so the string pointers are null except for
// commissioning.
MatterApiRequest matter_request(MatterApiRequestType type) {
  MatterApiRequest request{};
  request.type = type;
  return request;
}

}  // namespace

bool matter_frame_is_acceptable(const void* data, size_t size) {
  // The exact size is settled first because the copy below, and later the queue, read a full frame
  // from data.
  if (size != sizeof(MatterIntercomFrame)) {
    KOVA_LOG_W(TAG, "Dropped frame of %zu bytes", size);
    return false;
  }
  MatterIntercomFrame frame;
  memcpy(&frame, data, sizeof frame);
  bool good = false;
  switch (frame.type) {
    // A value of 2 or more is refused here, although matter_dispatch would take it for on.
    case MatterIntercomFrameTypeSwitchState: good = frame.switch_state.value <= 1; break;
    case MatterIntercomFrameTypePairingCodes:
      good = matter_code_is_text(frame.pairing_codes.qr_code, sizeof frame.pairing_codes.qr_code) &&
             matter_code_is_text(frame.pairing_codes.manual_code, sizeof frame.pairing_codes.manual_code);
      break;
    case MatterIntercomFrameTypeCommissionStatus:
      // The status is an unsigned byte, so the upper bound of 2 is enough.
      good = frame.commission_status.status <= MatterCommissioningStatusFailed;
      break;
    // Each value from 0 to 255 is a possible count.
    case MatterIntercomFrameTypeFabricCountUpdate: good = true; break;
    default:
      // Reset and Commission go only to the co-processor.
      KOVA_LOG_W(TAG, "Dropped frame of type %u", static_cast<unsigned>(frame.type));
      return false;
  }
  if (!good) KOVA_LOG_W(TAG, "Dropped frame of type %u: bad payload", static_cast<unsigned>(frame.type));
  return good;
}

void matter_forward_frame_to_thread(const void* data, size_t size, void* context) {
  auto* matter = static_cast<MatterSrv*>(context);
  if (!matter_frame_is_acceptable(data, size)) return;
  // The receive thread serves every channel: it must not wait here.
  if (kova_message_queue_put(matter->frame_queue, data, 0) != KovaStatusOk) {
    KOVA_LOG_W(TAG, "Frame queue full, frame of type %u dropped",
               static_cast<unsigned>(*static_cast<const uint8_t*>(data)));
  }
}

void matter_handle_frame(void* object, void* context) {
  auto* matter = static_cast<MatterSrv*>(context);
  MatterIntercomFrame frame;
  // The loop calls this for a waiting frame, so the get does not block and an empty queue counts
  // as a broken assumption.
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &frame, 0) == KovaStatusOk);
  matter_dispatch(matter, frame);
}

// Takes frames straight from the queue the event loop normally serves, so it must run in the
// service's thread, where matter_handle_frame cannot compete for them.
bool matter_pick_frame_of_type(MatterSrv* matter, MatterIntercomFrameType type, void* out, size_t size,
                               uint32_t timeout) {
  // A larger size would make the copy below read past the end of the frame.
  kova_check(size <= sizeof(MatterIntercomFrame::raw));
  const uint32_t start = kova_get_tick();
  for (;;) {
    // Blocks for the time left, so the wait costs nothing while no frame
    // comes; once it is over, only what already waits is looked at.
    const uint32_t elapsed = kova_get_tick() - start;
    // Unsigned subtraction keeps elapsed right when the tick counter wraps: from 0xFFFFFFF0 to
    // 0x10 is 32 ticks. With a timeout of 1000 and 300 elapsed, 700 are left; from 1000 on it is 0
    // and the loop ends as soon as the queue is empty.
    const uint32_t left = elapsed >= timeout ? 0 : timeout - elapsed;
    MatterIntercomFrame frame;
    if (kova_message_queue_get(matter->frame_queue, &frame, left) != KovaStatusOk) return false;
    if (frame.type == type) {
      memcpy(out, frame.raw, size);
      return true;
    }
    // Held rather than put back: putting back would spin on the same frames
    // for the whole wait and could find the queue refilled.
    if (matter->held_count == MATTER_HELD_FRAMES_MAX) {
      KOVA_LOG_W(TAG, "Too many frames during a wait, frame of type %u dropped", static_cast<unsigned>(frame.type));
      // The wait goes on, because the wanted frame may still follow the dropped one.
      continue;
    }
    matter->held[matter->held_count++] = frame;
  }
}

// Takes one request pointer, writes the answer into the caller's own struct and then releases the
// caller.
void matter_handle_api_request(void* object, void* context) {
  auto* matter = static_cast<MatterSrv*>(context);
  MatterApiRequest* request = nullptr;
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &request, 0) == KovaStatusOk);
  switch (request->type) {
    case MatterApiRequestTypeGetSwitchState: request->switch_state = matter->switch_state; break;
    case MatterApiRequestTypeSetSwitchState:
      matter->switch_state = request->switch_state;
      // Sent without waiting for an answer, and without publishing an event from here.
      matter_send_type(matter, MatterIntercomFrameTypeSwitchState, request->switch_state ? 1 : 0);
      break;
    case MatterApiRequestTypeReset: matter_send_type(matter, MatterIntercomFrameTypeReset); break;
    case MatterApiRequestTypeCommission: matter_commission(matter, request); break;
    case MatterApiRequestTypeGetFabricCount: request->fabric_count = matter->commissioned_fabrics; break;
    default: kova_crash("unknown Matter request");
  }
  // The request is on the caller's stack and may be gone once this unlocks, so nothing below may
  // touch it.
  api_lock_unlock(request->lock);
  // After the caller is released: what arrived during a wait follows it.
  matter_handle_held_frames(matter);
}

bool matter_get_switch_state(MatterSrv* matter) {
  MatterApiRequest request = matter_request(MatterApiRequestTypeGetSwitchState);
  matter_synchronous_request(matter, &request);
  return request.switch_state;
}

void matter_set_switch_state(MatterSrv* matter, bool state) {
  MatterApiRequest request = matter_request(MatterApiRequestTypeSetSwitchState);
  request.switch_state = state;
  matter_synchronous_request(matter, &request);
}

void matter_factory_reset(MatterSrv* matter) {
  MatterApiRequest request = matter_request(MatterApiRequestTypeReset);
  matter_synchronous_request(matter, &request);
}

size_t matter_enable_commissioning(MatterSrv* matter, KovaString* qr_code, KovaString* manual_code) {
  // Checked in the caller's thread, before the service writes to the strings.
  kova_check(qr_code != nullptr && manual_code != nullptr);
  MatterApiRequest request = matter_request(MatterApiRequestTypeCommission);
  request.qr_code = qr_code;
  request.manual_code = manual_code;
  matter_synchronous_request(matter, &request);
  return request.window_duration;
}

bool matter_is_commissioned(MatterSrv* matter) {
  MatterApiRequest request = matter_request(MatterApiRequestTypeGetFabricCount);
  matter_synchronous_request(matter, &request);
  // Any count above zero is true; before the first update the count is 0 and the answer false.
  return request.fabric_count != 0;
}

// Needs no request to the service: the pointer is set during setup and does not change afterwards.
KovaPubSub* matter_get_pubsub(MatterSrv* matter) {
  kova_check(matter != nullptr);
  return matter->pubsub;
}

// Builds the service in a fixed order: queues and state, then the channel, then the public record.
MatterSrv* matter_srv_alloc(void) {
  auto* matter = static_cast<MatterSrv*>(malloc(sizeof(MatterSrv)));
  matter->event_loop = kova_event_loop_alloc();
  matter->frame_queue = kova_message_queue_alloc(MATTER_FRAME_QUEUE_SIZE, sizeof(MatterIntercomFrame));
  // Holds a single pointer; the request itself stays with its caller.
  matter->request_queue = kova_message_queue_alloc(1, sizeof(MatterApiRequest*));
  kova_event_loop_subscribe_message_queue(matter->event_loop, matter->frame_queue, KovaEventLoopEventIn,
                                          matter_handle_frame, matter);
  kova_event_loop_subscribe_message_queue(matter->event_loop, matter->request_queue, KovaEventLoopEventIn,
                                          matter_handle_api_request, matter);
  matter->pubsub = kova_pubsub_alloc();
  matter->switch_state = false;
  matter->commissioned_fabrics = 0;
  // malloc leaves the memory unset, so each field is assigned by hand; the held array can stay
  // unset because a count of 0 means no entry is read.
  matter->held_count = 0;

  auto* intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
  // From here on the receive thread may call the callback, which needs the frame queue to exist.
  matter->intercom = intercom_channel_open(intercom, IntercomChannelIdMatter, matter_forward_frame_to_thread, matter);
  // Published last, so whoever opens the record finds a complete service.
  kova_record_create(RECORD_MATTER, matter);
  return matter;
}

int32_t matter_srv(void*) {
  MatterSrv* matter = matter_srv_alloc();
  // Runs the loop again should it ever return, so the thread does not end.
  for (;;) kova_event_loop_run(matter->event_loop);
}
