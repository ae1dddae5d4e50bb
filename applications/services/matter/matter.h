// The Matter service: to Matter controllers the device is an on/off switch,
// while the Matter stack, its fabrics and commissioning run on the radio
// co-processor. "MatterSrv" keeps the switch state in step with it over link
// channel 7, opens the commissioning window and fetches its pairing codes,
// asks for a factory reset, tracks whether any fabric exists and publishes
// switch and commissioning events.
//
// How it works. Every frame on channel 7 is 284 bytes: a type byte and a
// union. The link's receive thread checks each frame from the co-processor
// (size, type, payload) and only queues the good ones; everything else
// happens in the service's thread, which takes the API's requests one at a
// time. A commissioning request waits up to 1000 ms for the pairing codes;
// frames of other types that arrive meanwhile are held, in order, and
// handled as soon as the wait ends, so none is lost or reordered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/cli_remote.h"
#include "containers/pipe.h"
#include "kova/core/pubsub.h"
#include "kova/core/string.h"

#define RECORD_MATTER "matter"

constexpr size_t MATTER_INTERCOM_FRAME_SIZE = 284;
constexpr size_t MATTER_QR_CODE_SIZE = 256;
constexpr size_t MATTER_MANUAL_CODE_SIZE = 27;
// What matter_enable_commissioning returns with the codes: the window's
// length in seconds.
constexpr size_t MATTER_COMMISSIONING_WINDOW_S = 900;
constexpr uint32_t MATTER_COMMISSIONING_TIMEOUT_MS = 1000;

typedef enum : uint8_t {
  MatterIntercomFrameTypeSwitchState = 0,        // both ways
  MatterIntercomFrameTypeReset = 1,              // to the co-processor
  MatterIntercomFrameTypeCommission = 2,         // to the co-processor
  MatterIntercomFrameTypePairingCodes = 3,       // from the co-processor
  MatterIntercomFrameTypeCommissionStatus = 4,   // from the co-processor
  MatterIntercomFrameTypeFabricCountUpdate = 5,  // from the co-processor
} MatterIntercomFrameType;

typedef enum : uint8_t {
  MatterCommissioningStatusStarted = 0,
  MatterCommissioningStatusComplete = 1,
  MatterCommissioningStatusFailed = 2,
} MatterCommissioningStatus;

#pragma pack(push, 1)
typedef struct {
  MatterIntercomFrameType type;
  union {
    struct {
      uint8_t value;  // 1: the switch is on; a received frame holds 0 or 1
    } switch_state;
    struct {
      char qr_code[MATTER_QR_CODE_SIZE];          // text, ends within the field
      char manual_code[MATTER_MANUAL_CODE_SIZE];  // text, ends within the field
    } pairing_codes;
    struct {
      MatterCommissioningStatus status;
    } commission_status;
    struct {
      uint8_t fabric_count;
    } fabric_count_update;
    uint8_t raw[MATTER_INTERCOM_FRAME_SIZE - 1];
  };
} MatterIntercomFrame;
#pragma pack(pop)
static_assert(sizeof(MatterIntercomFrame) == MATTER_INTERCOM_FRAME_SIZE);

typedef enum : uint8_t {
  MatterEventTypeSwitchState = 0,
  MatterEventTypeCommissioning = 1,
} MatterEventType;

typedef struct {
  MatterEventType type;
  union {
    struct {
      bool value;
    } switch_state;
    struct {
      MatterCommissioningStatus status;
    } commissioning;
  };
} MatterEvent;

typedef struct MatterSrv MatterSrv;

// The service thread "MatterSrv"; never returns.
int32_t matter_srv(void* arg);

// Each call is served in the service's thread and waits for it; never call
// one from the service's thread (a subscriber's callback runs there).
// The cached state: off until a frame or matter_set_switch_state changes it.
bool matter_get_switch_state(MatterSrv* matter);
// Caches the state and sends it, also when it is unchanged.
void matter_set_switch_state(MatterSrv* matter, bool state);
// Asks the co-processor to forget its Matter state (fabrics included).
void matter_factory_reset(MatterSrv* matter);
// Opens the commissioning window: the window's length in seconds (900) with
// both codes copied into the strings, or 0 (strings empty) when the codes
// did not come within 1000 ms.
size_t matter_enable_commissioning(MatterSrv* matter, KovaString* qr_code, KovaString* manual_code);
// True when the co-processor last reported one or more fabrics.
bool matter_is_commissioned(MatterSrv* matter);
// MatterEvents; subscribers run in the service's thread.
KovaPubSub* matter_get_pubsub(MatterSrv* matter);

// The console command "matter": a sub-shell with "switch", "reset", "comm"
// and "fabrics"; with arguments, runs that one command and returns.
void matter_cli_command(PipeSide* pipe, KovaString* args, void* context);
// What a console over the network may run of "matter" (its words are the
// sub-shell's commands): neither forget the controllers nor let one in.
extern const CliRemoteRule matter_cli_remote_rule;
