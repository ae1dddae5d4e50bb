/*
 * Carries calls to the BLE co-processor and sorts what comes back. A caller puts a message on its
 * own stack, points current_message at it and blocks; the service loop sends it as a request over
 * the intercom. Received frames pass through a single mailbox to the same loop, which either
 * completes the waiting call or hands the frame to the GATT service it names. access_semaphore
 * admits one call at a time, call_mutex guards the pointer to its message, and mailbox_lock keeps
 * a frame in place until it is handled.
 */
#include "ble/ble.h"

#include <cstring>
#include <new>

#include "ble/ble_i.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/mutex_hold.h"
#include "kova/core/record.h"

#define TAG "BLE"

namespace {

// Events travel as a mask, so type 0 becomes 1 and type 1 becomes 2, and several can arrive in one
// pass.
constexpr uint32_t bit(BleEventType type) { return 1u << type; }

// Ends the waiting call only if the command matches: a late Enable response is dropped while
// Disable waits. The result is written before the unlock, because the message lives on the
// caller's stack and is gone once the caller returns.
void ble_complete_call(Ble* ble, BleCommand command, bool result) {
  BleMessage* message;
  {
    KovaMutexHold guard(ble->call_mutex);
    message = ble->current_message;
    if (message == nullptr || message->header.command != command) {
      KOVA_LOG_W(TAG, "Response %u without its call dropped", static_cast<unsigned>(command));
      return;
    }
    // Taken: its caller now waits for the unlock.
    ble->current_message = nullptr;
  }
  message->result = result;
  api_lock_unlock(message->lock);
}

// The call's frame as a Request; a frame that cannot be handed over ends the
// call as failed rather than leaving its caller waiting for an answer to
// nothing.
void ble_send_request(Ble* ble) {
  uint8_t frame[BLE_INTERCOM_FRAME_SIZE_MAX];
  BleIntercomFrameHeader header;
  {
    // The caller's message is read only while its call stands.
    KovaMutexHold guard(ble->call_mutex);
    const BleMessage* message = ble->current_message;
    if (message == nullptr) return;  // given up before it was sent
    header = message->header;
    header.frame_type = BleIntercomFrameTypeRequest;
    // Checked before the copy, which writes into a frame of fixed size.
    kova_check(header.data_size <= BLE_INTERCOM_DATA_SIZE_MAX);
    if (header.data_size > 0) memcpy(frame + sizeof header, message->data, header.data_size);
  }
  memcpy(frame, &header, sizeof header);
  const size_t size = sizeof header + header.data_size;
  // Sent from the local copy with call_mutex released, so the caller can still withdraw during a
  // wait of up to BLE_TIMEOUT_MS.
  if (intercom_tx(ble->intercom, frame, size, kova_ms_to_ticks(BLE_TIMEOUT_MS)) != size) {
    KOVA_LOG_E(TAG, "Request %u not sent", static_cast<unsigned>(header.command));
    ble_complete_call(ble, header.command, false);
  }
}

void ble_queue_setup(Ble* ble) {
  for (uint16_t i = 0; i < BleServiceIndexCount; ++i) {
    const BleServiceCommand command{BleCommandServiceInit, i};
    if (kova_message_queue_put(ble->message_queue, &command, kova_ms_to_ticks(BLE_TIMEOUT_MS)) != KovaStatusOk) {
      KOVA_LOG_W(TAG, "%s - unable to enqueue for set-up", ble->services[i].desc->name);
    }
  }
}

void ble_command_handler_get_status(Ble* ble, const BleIntercomFrameGeneric* frame) {
  if (frame == nullptr) {
    ble_send_request(ble);
    return;
  }
  if (frame->header.frame_type != BleIntercomFrameTypeResponse) return;
  // Dropping the response does not end the call: unless a valid one follows, the caller runs into
  // its timeout and gets false.
  if (frame->header.data_size < 1 || frame->data[0] > BleServiceStateError) {
    KOVA_LOG_W(TAG, "Status response without a state dropped");
    return;
  }
  const auto reported = static_cast<BleServiceState>(frame->data[0]);
  KOVA_LOG_I(TAG, "Co-processor state %u", static_cast<unsigned>(reported));
  // Set-up is queued only when both sides stand at Reset. Moving on to Initialization keeps a
  // second Reset report from queueing it again. The commands are handled by this same loop, so
  // they run after this handler has returned.
  if (ble->state == BleServiceStateReset && reported == BleServiceStateReset) {
    ble_queue_setup(ble);
    ble->state = BleServiceStateInitialization;
  }
  // True means that a readable state came back, whichever it was, Error included.
  ble_complete_call(ble, BleCommandGetStatus, true);
}

// Enable and Disable.
void ble_command_handler_switch(Ble* ble, const BleIntercomFrameGeneric* frame) {
  if (frame == nullptr) {
    ble_send_request(ble);
  } else if (frame->header.frame_type == BleIntercomFrameTypeResponse) {
    ble_complete_call(ble, frame->header.command, true);
  }
}

// `frame` is the mailbox's, or null for the call in current_message.
void ble_dispatch(Ble* ble, const BleIntercomFrameGeneric* frame) {
  BleIntercomFrameHeader header;
  if (frame != nullptr) {
    header = frame->header;
  } else {
    KovaMutexHold guard(ble->call_mutex);
    if (ble->current_message == nullptr) return;  // its caller gave up
    header = ble->current_message->header;
  }
  switch (header.command) {
    case BleCommandEnable:
    case BleCommandDisable: ble_command_handler_switch(ble, frame); return;
    case BleCommandGetStatus: ble_command_handler_get_status(ble, frame); return;
    case BleCommandServiceInit:
    case BleCommandServiceRead:
    case BleCommandServiceWrite:
    case BleCommandServiceNotify: break;
    default: KOVA_LOG_W(TAG, "Dropped frame of command %u", static_cast<unsigned>(header.command)); return;
  }
  if (frame == nullptr) return;  // no call names a GATT service
  // The co-processor names the service: an index it has no business
  // sending must not reach past the table.
  if (header.service_index >= BleServiceIndexCount) {
    KOVA_LOG_W(TAG, "Dropped frame for service %u", static_cast<unsigned>(header.service_index));
    return;
  }
  ble_service_process_mailbox(&ble->services[header.service_index], frame);
}

void ble_custom_event_callback(uint32_t events, void* context) {
  auto* ble = static_cast<Ble*>(context);
  if (events & bit(BleEventTypeIncomingMessage)) ble_dispatch(ble, nullptr);
  if (events & bit(BleEventTypeFrameReceived)) {
    ble_dispatch(ble, &ble->mailbox);
    // Released only after the dispatch, since the handlers read the mailbox in place and the next
    // frame overwrites it.
    kova_semaphore_release(ble->mailbox_lock);
  }
}

void ble_event_loop_msg_queue_handler(void* object, void* context) {
  auto* ble = static_cast<Ble*>(context);
  BleServiceCommand command{};
  if (kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &command, 0) != KovaStatusOk) {
    KOVA_LOG_W(TAG, "MsgQueue is full!");
    return;
  }
  // These indexes come from the firmware's own commands, so a bad one is a programming error and
  // fails the check, while a bad index in a received frame is logged and dropped.
  kova_check(command.service_index < BleServiceIndexCount);
  ble_service_process(&ble->services[command.service_index], command.type);
}

// Unless the loop has taken the response already (and unlocks soon), the
// call is withdrawn: a response that still comes finds no call and is
// dropped.
bool ble_withdraw_call(Ble* ble, BleMessage* message) {
  KovaMutexHold guard(ble->call_mutex);
  if (ble->current_message != message) return false;
  ble->current_message = nullptr;
  return true;
}

// Blocks until the loop answers, so it must not be called from the loop's own thread. The wait can
// reach about 3 x BLE_CALL_TIMEOUT_MS: two for the semaphore, one for the response.
bool ble_send_message(Ble* ble, BleCommand command) {
  kova_check(ble != nullptr);
  // A holder ends its call within its own bound.
  if (kova_semaphore_acquire(ble->access_semaphore, kova_ms_to_ticks(2 * BLE_CALL_TIMEOUT_MS)) != KovaStatusOk) {
    KOVA_LOG_E(TAG, "Service busy, command %u refused", static_cast<unsigned>(command));
    return false;
  }
  BleMessage message{};
  message.header.command = command;
  message.lock = api_lock_alloc_locked();
  {
    KovaMutexHold guard(ble->call_mutex);
    ble->current_message = &message;
  }
  kova_event_loop_set_custom_event(ble->event_loop, bit(BleEventTypeIncomingMessage));
  const uint32_t woke =
      kova_event_flag_wait(message.lock, KOVA_API_LOCK_EVENT, KovaFlagWaitAny, kova_ms_to_ticks(BLE_CALL_TIMEOUT_MS));
  if ((woke & KovaFlagError) != 0) {
    if (ble_withdraw_call(ble, &message)) {
      KOVA_LOG_E(TAG, "No response to command %u within %lu ms", static_cast<unsigned>(command),
                 static_cast<unsigned long>(BLE_CALL_TIMEOUT_MS));
      message.result = false;
    } else {
      // The loop has already taken the pointer to this message. Returning now would let it write
      // the result into a dead stack frame, so this waits without a limit for the unlock that
      // follows shortly.
      api_lock_wait_unlock(message.lock);
    }
  }
  api_lock_free(message.lock);
  kova_semaphore_release(ble->access_semaphore);
  return message.result;
}

}  // namespace

void ble_backend_intercom_rx_callback(const void* data, size_t size, void* context) {
  auto* ble = static_cast<Ble*>(context);
  if (size < BLE_INTERCOM_HEADER_SIZE || size > BLE_INTERCOM_RX_SIZE_MAX) {
    KOVA_LOG_W(TAG, "Dropped frame of %zu bytes", size);
    return;
  }
  BleIntercomFrameHeader header;
  memcpy(&header, data, sizeof header);
  // The size is at least a header here, so the subtraction cannot wrap. Handlers go by data_size
  // to tell how much data there is, so a claim that differs from what arrived must not pass.
  if (header.data_size != size - BLE_INTERCOM_HEADER_SIZE) {
    KOVA_LOG_W(TAG, "Dropped frame of %zu bytes claiming %lu data bytes", size,
               static_cast<unsigned long>(header.data_size));
    return;
  }
  // Taken here and released by the loop once the previous frame is handled; if that takes longer
  // than the wait, the new frame is lost.
  if (kova_semaphore_acquire(ble->mailbox_lock, kova_ms_to_ticks(BLE_TIMEOUT_MS)) != KovaStatusOk) {
    KOVA_LOG_W(TAG, "Packet lost!");
    return;
  }
  // Clears what a longer frame before this one left behind its end.
  memset(&ble->mailbox, 0, sizeof ble->mailbox);
  memcpy(&ble->mailbox, data, size);
  kova_event_loop_set_custom_event(ble->event_loop, bit(BleEventTypeFrameReceived));
}

Ble* ble_alloc() {
  auto* ble = new Ble{};
  ble->state = BleServiceStateReset;
  ble->event_loop = kova_event_loop_alloc();
  ble->mailbox_lock = kova_semaphore_alloc(1, 1);
  ble->access_semaphore = kova_semaphore_alloc(1, 1);
  ble->call_mutex = kova_mutex_alloc(KovaMutexTypeNormal);
  ble->message_queue = kova_message_queue_alloc(BLE_QUEUE_SIZE, sizeof(BleServiceCommand));
  kova_event_loop_set_custom_event_callback(ble->event_loop, ble_custom_event_callback, ble);
  kova_event_loop_subscribe_message_queue(ble->event_loop, ble->message_queue, KovaEventLoopEventIn,
                                          ble_event_loop_msg_queue_handler, ble);
  auto* intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
  // Frames may arrive from here on, so the loop, the semaphores and the mutex the callback and the
  // calls use already exist. The services need the channel and come after it; a frame received in
  // between waits, as the loop runs only after ble_alloc returns.
  ble->intercom = intercom_channel_open(intercom, IntercomChannelIdBle, ble_backend_intercom_rx_callback, ble);
  for (size_t i = 0; i < BleServiceIndexCount; ++i) {
    ble_service_alloc(&ble->services[i], &ble_service_config[i], ble->message_queue, ble->intercom);
  }
  kova_record_create(RECORD_BLE, ble);
  return ble;
}

// The status call comes first because its response can queue the services' set-up. If it fails,
// Enable is not sent. The pause is a fixed time, not a wait for the set-up to report.
bool ble_start(Ble* ble) {
  if (!ble_send_message(ble, BleCommandGetStatus)) return false;
  kova_delay_ms(100);
  return ble_send_message(ble, BleCommandEnable);
}

bool ble_stop(Ble* ble) { return ble_send_message(ble, BleCommandDisable); }

int32_t ble_srv(void*) {
  Ble* ble = ble_alloc();
  KOVA_LOG_I(TAG, "Service started");
  for (;;) kova_event_loop_run(ble->event_loop);
}
