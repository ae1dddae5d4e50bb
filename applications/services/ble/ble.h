// The Bluetooth service "BleSrv" (record "ble"). The radio, its GATT server
// and its advertising live on the co-processor; this service owns the
// content of four GATT services and keeps it up to date over link channel 5:
// it turns the radio on and off on request, sends each service's
// characteristics when the set-up is due (a status query that finds the
// co-processor freshly reset, or the co-processor asking for it), and
// notifies battery changes from the power service. Values a phone writes
// are kept in their characteristics but not acted on.
//
// How it works. Every channel 5 frame is an 8-byte header (type, command,
// service index, data size) and its data. The link's receive thread checks
// a frame's size and copies it into a one-frame mailbox; the service's event
// loop dispatches it: answers to the radio calls complete the waiting
// caller, frames for a GATT service go to that service's frame buffer and
// are handled through the service's queue under its lock. API calls and
// received frames reach the loop as two separate custom event bits, so
// neither hides the other. Frames that break the form (too long, a service
// that does not exist, a value longer than its characteristic) are dropped
// with a log line.
#pragma once

#include <cstddef>
#include <cstdint>

#define RECORD_BLE "ble"

constexpr size_t BLE_INTERCOM_HEADER_SIZE = 8;
constexpr size_t BLE_INTERCOM_FRAME_SIZE_MAX = 512;
constexpr size_t BLE_INTERCOM_DATA_SIZE_MAX = BLE_INTERCOM_FRAME_SIZE_MAX - BLE_INTERCOM_HEADER_SIZE;
// What the co-processor may send in one frame.
constexpr size_t BLE_INTERCOM_RX_SIZE_MAX = 503;
// A GATT service's frames (received and sent) fit this.
constexpr size_t BLE_SERVICE_FRAME_SIZE = 70;

typedef enum : uint8_t {
  BleIntercomFrameTypeRequest = 0,
  BleIntercomFrameTypeResponse = 1,
  BleIntercomFrameTypeNotification = 2,
} BleIntercomFrameType;

typedef enum : uint8_t {
  BleCommandEnable = 0,
  BleCommandDisable = 1,
  BleCommandGetStatus = 2,
  BleCommandServiceInit = 3,
  BleCommandServiceRead = 4,
  BleCommandServiceWrite = 5,
  BleCommandServiceNotify = 6,
  BleCommandServiceProcessFrame = 7,  // inside the system only
} BleCommand;

typedef enum : uint8_t {
  BleServiceIndexDeviceInfo = 0,
  BleServiceIndexBattery = 1,
  BleServiceIndexUart = 2,
  BleServiceIndexSilabsUart = 3,
  BleServiceIndexCount = 4,
} BleServiceIndex;

typedef enum : uint8_t {
  BleServiceStateReset = 0,
  BleServiceStateInitialization = 1,
  BleServiceStateReady = 2,
  BleServiceStateAdvertising = 3,
  BleServiceStateConnected = 4,
  BleServiceStateError = 5,
} BleServiceState;

typedef struct {
  BleIntercomFrameType frame_type;
  BleCommand command;
  uint8_t service_index;
  uint8_t padding;
  uint32_t data_size;
} BleIntercomFrameHeader;
static_assert(sizeof(BleIntercomFrameHeader) == BLE_INTERCOM_HEADER_SIZE);

typedef struct {
  BleIntercomFrameHeader header;
  uint8_t data[BLE_INTERCOM_DATA_SIZE_MAX];
} BleIntercomFrameGeneric;

typedef struct Ble Ble;

// A status query; when it succeeded, 100 ms later an Enable call. The
// result is the last call's: true once the co-processor answered.
bool ble_start(Ble* ble);
// A Disable call.
bool ble_stop(Ble* ble);

int32_t ble_srv(void* arg);
