// The input service: turns the co-processor's key, switch and encoder
// reports into the system's input events.
//
// How it works. Whoever reports a key (the link's receive thread, the web
// API) only raises bits in the service's custom events: bit `key` for a
// press, bit `key + 12` for a release. The "InputSrv" thread takes every bit
// raised since its last run, lowest key first, a key's press before its
// release, and publishes the events on "input_events". A periodic 150 ms
// timer per key counts the hold: its second tick turns the press into Long,
// every tick after that sends Repeat, and a release before the second tick
// sends Short. Subscribers run in "InputSrv" and must not block for long.
#pragma once

#include <cstdint>

#include "containers/pipe.h"
#include "kova/core/pubsub.h"
#include "kova/core/string.h"

#define RECORD_INPUT "input"
#define RECORD_INPUT_EVENTS "input_events"

typedef enum : uint8_t {
  InputKeyUp = 0,     // encoder, positive delta
  InputKeyDown = 1,   // encoder, zero or negative delta
  InputKeyRight = 2,  // console only
  InputKeyLeft = 3,   // console only
  InputKeyOk = 4,
  InputKeyBack = 5,
  InputKeyStart = 6,
  InputKeyTavo = 7,  // the switch positions, one key each
  InputKeyCustom = 8,
  InputKeyOff = 9,
  InputKeyApps = 10,
  InputKeySettings = 11,
  InputKeyMAX = 12,
} InputKey;

typedef enum : uint8_t {
  InputTypePress = 0,
  InputTypeRelease = 1,
  InputTypeShort = 2,
  InputTypeLong = 3,
  InputTypeRepeat = 4,
  InputTypeMAX = 5,
} InputType;

typedef struct {
  InputKey key;
  InputType type;
  uint8_t sequence_source;   // 0 in every event of this service
  uint32_t sequence_number;  // one number from Press to Release of a press
} InputEvent;

// What the co-processor reports on link channel 0.
typedef enum : uint8_t {
  InputDeviceButton = 0,
  InputDeviceSwitch = 1,
  InputDeviceEncoder = 2,
} InputDevice;

typedef enum : uint8_t {
  InputButtonOk = 0,
  InputButtonBack = 1,
  InputButtonStart = 2,
} InputButton;

typedef enum : uint8_t {
  InputActionPress = 0,
  InputActionRelease = 1,
} InputAction;

typedef enum : uint8_t {
  InputSwitchPositionTavo = 0,
  InputSwitchPositionStatus = 1,
  InputSwitchPositionOff = 2,
  InputSwitchPositionApps = 3,
  InputSwitchPositionSettings = 4,
} InputSwitchPosition;

#pragma pack(push, 1)
// One record per link frame, little-endian; `device` says which member of
// the union is meant.
typedef struct {
  InputDevice device;
  uint8_t padding;
  union {
    struct {
      InputButton button;
      InputAction action;
    } button_event;
    InputSwitchPosition switch_position;
    int16_t encoder_delta;  // step count; only its sign is used
  };
} InputCommonEvent;
#pragma pack(pop)
static_assert(sizeof(InputCommonEvent) == 4);

typedef enum : uint8_t {
  InputButtonMaskOk = 1,
  InputButtonMaskBack = 2,
  InputButtonMaskStart = 4,
} InputButtonMask;

// Buttons held and the last switch position; 0 and Tavo until the first report.
typedef struct {
  InputButtonMask buttons;
  InputSwitchPosition switch_position;
} InputAbsoluteState;

typedef struct Input Input;

// The service thread "InputSrv"; never returns.
int32_t input_srv(void* context);

// Any thread: a press, a release, or both (handled press first, so a toggle
// gives Press, Short and Release).
void input_key_press(Input* input, InputKey key);
void input_key_release(Input* input, InputKey key);
void input_key_toggle(Input* input, InputKey key);

// Blocks until the service answers; never from the "InputSrv" thread.
InputAbsoluteState input_get_absolute_state(Input* input);

// The enumerator's name, "InputKeyUp" ... "InputKeySettings"; anything else
// is a programming error.
const char* input_get_key_name(InputKey key);
// "InputTypePress" ... "InputTypeRepeat"; anything else is a programming error.
const char* input_get_type_name(InputType type);

// The console command "input": dump or inject events.
void input_cli_command(PipeSide* pipe, KovaString* args, void* context);
