/*
 * Key reports become published events in two stages that meet in one word of custom-event bits.
 * Reporting threads only raise bits; the event loop's callbacks then keep the hold counters,
 * sequence numbers and absolute state, all on the service thread, so these go without a lock. A
 * state query takes a similar route, as a request pointer queued to that thread. input_srv sets
 * everything up and offers the service to other threads last.
 */
#include "input/input.h"

#include <cstring>

#include "input/input_i.h"
#include "intercom/intercom.h"
#include "kova/core/api_call.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"

#define TAG "Input"

namespace {

// clang-format off
constexpr const char* kKeyNames[InputKeyMAX] = {
    "InputKeyUp",   "InputKeyDown",   "InputKeyRight", "InputKeyLeft", "InputKeyOk",   "InputKeyBack",
    "InputKeyStart", "InputKeyTavo", "InputKeyCustom", "InputKeyOff", "InputKeyApps", "InputKeySettings",
};
// clang-format on

constexpr const char* kTypeNames[InputTypeMAX] = {
    "InputTypePress", "InputTypeRelease", "InputTypeShort", "InputTypeLong", "InputTypeRepeat",
};

constexpr uint8_t kButtonCount = InputButtonStart + 1;
constexpr uint8_t kSwitchPositionCount = InputSwitchPositionSettings + 1;

// The first key of each report kind.
constexpr uint8_t kButtonKeyBase = InputKeyOk;
// Reported numbers are offsets from these bases: button 1 gives key 5, InputKeyBack, and switch
// position 3 gives key 10, InputKeyApps. The key enumerators must keep the order of the button and
// position enumerators.
constexpr uint8_t kSwitchKeyBase = InputKeyTavo;

void input_publish(Input* input, InputEvent* event) { kova_pubsub_publish(input->event_pubsub, event); }

void input_raise(Input* input, InputKey key, uint32_t bits) {
  // A key beyond the table would raise another key's bits.
  kova_check(input != nullptr && key < InputKeyMAX);
  kova_event_loop_set_custom_event(input->event_loop, bits);
}

void input_handle_press(InputPinState* pin) {
  Input* input = pin->input;
  input->sequence = input->sequence + 1;
  // The key keeps its own copy, so its later events carry this number even when other keys are
  // pressed in between.
  pin->sequence = input->sequence;
  InputEvent event{pin->key, InputTypePress, 0, pin->sequence};
  kova_event_loop_timer_start(pin->press_timer, kova_ms_to_ticks(INPUT_HOLD_TICK_MS));
  input_update_absolute_state(input, &event);
  input_publish(input, &event);
}

// Short is decided here, from the ticks counted so far. Released after 200 ms the counter is 1, so
// Short and then Release go out; after 400 ms it is 2, Long has already been sent and only Release
// follows.
void input_handle_release(InputPinState* pin) {
  Input* input = pin->input;
  InputEvent event{pin->key, InputTypeShort, 0, pin->sequence};
  kova_event_loop_timer_stop(pin->press_timer);
  if (pin->press_counter < INPUT_PRESS_COUNTER_LONG) input_publish(input, &event);
  pin->press_counter = 0;
  event.type = InputTypeRelease;
  input_update_absolute_state(input, &event);
  input_publish(input, &event);
}

}  // namespace

void input_key_press(Input* input, InputKey key) { input_raise(input, key, 1u << key); }

void input_key_release(Input* input, InputKey key) { input_raise(input, key, 1u << (key + INPUT_RELEASE_BIT_OFFSET)); }

void input_key_toggle(Input* input, InputKey key) {
  input_raise(input, key, (1u << key) | (1u << (key + INPUT_RELEASE_BIT_OFFSET)));
}

InputAbsoluteState input_get_absolute_state(Input* input) {
  kova_check(input != nullptr);
  // Only a pointer to this stack object is queued. It stays valid because the call waits on the
  // lock, which input_request_handler opens after filling in abs_state.
  InputRequest request{};
  request.type = InputRequestTypeGetAbsState;
  kova_api_call_pointer(input->request_queue, &request, &InputRequest::lock);
  return request.abs_state;
}

const char* input_get_key_name(InputKey key) {
  if (key >= InputKeyMAX) kova_crash("unknown input key");
  return kKeyNames[key];
}

const char* input_get_type_name(InputType type) {
  if (type >= InputTypeMAX) kova_crash("unknown input type");
  return kTypeNames[type];
}

// The bytes 00 00 01 00 are a press of button 1 and raise bit 5; 01 00 03 00 is switch position 3
// and raises bits 10 and 22; 02 00 FF FF is an encoder delta of -1 and raises bits 1 and 13.
void input_intercom_rx_callback(const void* data, size_t size, void* context) {
  auto* input = static_cast<Input*>(context);
  // Outside data: a bad record is dropped, never allowed to stop the system
  // or to reach another key's bits.
  if (size != sizeof(InputCommonEvent)) {
    KOVA_LOG_W(TAG, "Dropped record of %zu bytes", size);
    return;
  }
  InputCommonEvent record;
  memcpy(&record, data, sizeof record);
  switch (record.device) {
    case InputDeviceButton: {
      const uint8_t button = record.button_event.button;
      if (button >= kButtonCount) {
        KOVA_LOG_W(TAG, "Dropped unknown button %u", static_cast<unsigned>(button));
        return;
      }
      const auto key = static_cast<InputKey>(kButtonKeyBase + button);
      if (record.button_event.action == InputActionPress) {
        input_key_press(input, key);
      } else {
        input_key_release(input, key);
      }
      break;
    }
    case InputDeviceSwitch: {
      const uint8_t position = record.switch_position;
      if (position >= kSwitchPositionCount) {
        KOVA_LOG_W(TAG, "Dropped unknown switch position %u", static_cast<unsigned>(position));
        return;
      }
      input_key_toggle(input, static_cast<InputKey>(kSwitchKeyBase + position));
      break;
    }
    case InputDeviceEncoder: input_key_toggle(input, record.encoder_delta > 0 ? InputKeyUp : InputKeyDown); break;
    default: break;
  }
}

// Handling a key's press before its release lets a toggle start and stop the hold timer in one
// pass; the other order would leave the key held and repeating.
void input_custom_event_callback(uint32_t events, void* context) {
  auto* input = static_cast<Input*>(context);
  for (uint8_t key = 0; key < InputKeyMAX; key++) {
    InputPinState* pin = &input->pin_states[key];
    if (events & (1u << key)) input_handle_press(pin);
    if (events & (1u << (key + INPUT_RELEASE_BIT_OFFSET))) input_handle_release(pin);
  }
}

void input_press_timer_callback(void* context) {
  auto* pin = static_cast<InputPinState*>(context);
  InputEvent event{pin->key, InputTypeLong, 0, pin->sequence};
  // Over a hold of 600 ms the counter reaches 1 without an event, 2 with Long, then twice 3, which
  // sends Repeat and goes back to 2. Setting it back keeps it from wrapping during a long hold.
  pin->press_counter = pin->press_counter + 1;
  if (pin->press_counter == INPUT_PRESS_COUNTER_LONG) {
    input_publish(pin->input, &event);
  } else if (pin->press_counter > INPUT_PRESS_COUNTER_LONG) {
    pin->press_counter = pin->press_counter - 1;
    event.type = InputTypeRepeat;
    input_publish(pin->input, &event);
  }
}

// Keys 0 to 3 match neither range and change nothing. For InputKeyBack the mask is 1 << (5 - 4) =
// 2. A switch key's Release is ignored, because a toggle sends it at once while the switch stays
// where it is.
void input_update_absolute_state(Input* input, const InputEvent* event) {
  kova_check(event->type == InputTypePress || event->type == InputTypeRelease);
  InputAbsoluteState& state = input->absolute_state;
  if (event->key >= InputKeyOk && event->key <= InputKeyStart) {
    const auto mask = static_cast<uint8_t>(1u << (event->key - InputKeyOk));
    const uint8_t buttons = event->type == InputTypePress ? (state.buttons | mask) : (state.buttons & ~mask);
    state.buttons = static_cast<InputButtonMask>(buttons);
  } else if (event->key >= InputKeyTavo && event->key <= InputKeySettings) {
    if (event->type == InputTypePress) {
      state.switch_position = static_cast<InputSwitchPosition>(event->key - InputKeyTavo);
    }
  }
}

void input_request_handler(void* object, void* context) {
  auto* input = static_cast<Input*>(context);
  InputRequest* request = nullptr;
  kova_check(kova_message_queue_get(static_cast<KovaMessageQueue*>(object), &request, 0) == KovaStatusOk);
  switch (request->type) {
    case InputRequestTypeGetAbsState: request->abs_state = input->absolute_state; break;
    default: kova_crash("unknown input request");
  }
  // This must stay the last step: once unlocked, the caller may return, and the stack object
  // behind request is gone.
  api_lock_unlock(request->lock);
}

int32_t input_srv(void*) {
  auto* input = static_cast<Input*>(malloc(sizeof(Input)));
  input->event_pubsub = kova_pubsub_alloc();
  input->event_loop = kova_event_loop_alloc();
  input->sequence = 0;
  input->absolute_state = {};

  input->request_queue = kova_message_queue_alloc(INPUT_REQUEST_QUEUE_SIZE, sizeof(InputRequest*));
  kova_event_loop_subscribe_message_queue(input->event_loop, input->request_queue, KovaEventLoopEventIn,
                                          input_request_handler, input);

  kova_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);

  for (uint8_t key = 0; key < InputKeyMAX; key++) {
    InputPinState* pin = &input->pin_states[key];
    pin->input = input;
    pin->key = static_cast<InputKey>(key);
    pin->sequence = 0;
    pin->press_timer =
        kova_event_loop_timer_alloc(input->event_loop, input_press_timer_callback, KovaEventLoopTimerTypePeriodic, pin);
    pin->press_counter = 0;
  }

  kova_event_loop_set_custom_event_callback(input->event_loop, input_custom_event_callback, input);

  auto* intercom = static_cast<Intercom*>(kova_record_open(RECORD_INTERCOM));
  // This waits for the link's first synchronisation, so RECORD_INPUT appears only after it, while
  // RECORD_INPUT_EVENTS exists earlier. Pins and event callback are ready by now, since reports
  // may arrive from here on.
  intercom_channel_open(intercom, IntercomChannelIdInput, input_intercom_rx_callback, input);

  kova_record_create(RECORD_INPUT, input);
  for (;;) kova_event_loop_run(input->event_loop);
}
