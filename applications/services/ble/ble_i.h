// The Bluetooth service's own records: the service object, its GATT
// service objects and their characteristics (for the service, its tests and
// fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ble/ble.h"
#include "intercom/intercom.h"
#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/message_queue.h"
#include "kova/core/mutex.h"
#include "kova/core/pubsub.h"
#include "kova/core/semaphore.h"
#include "kova/core/thread.h"
#include "power/power.h"

constexpr uint32_t BLE_QUEUE_SIZE = 4;
constexpr uint32_t BLE_TIMEOUT_MS = 100;
// How long a call waits for the co-processor's response; the radio answers
// its few commands at once.
constexpr uint32_t BLE_CALL_TIMEOUT_MS = 2000;
constexpr size_t BLE_SERVICE_CHARS_MAX = 3;

// The loop's custom event bits.
typedef enum : uint32_t {
  BleEventTypeIncomingMessage = 0,  // an API call waits in current_message
  BleEventTypeFrameReceived = 1,    // a frame waits in the mailbox
} BleEventType;

typedef struct {
  BleCommand type;
  uint16_t service_index;
} BleServiceCommand;

typedef struct {
  bool result;
  KovaApiLock lock;
  BleIntercomFrameHeader header;
  const uint8_t* data;
} BleMessage;

typedef enum : uint8_t {
  BleServiceInitMethodLocal = 0,
  BleServiceInitMethodRemote = 1,
} BleServiceInitMethod;

typedef struct BleServiceObject BleServiceObject;

typedef struct {
  uint16_t intercom_index;
  uint8_t initial_data_size;  // 0: variable, sized by its first value
  uint8_t security_permissions;
  const char* name;
} BleCharacteristicDescriptor;

typedef struct {
  BleServiceIndex index;
  uint8_t char_count;
  BleServiceInitMethod init_method;
  const BleCharacteristicDescriptor* char_descriptors;
  const char* name;
  bool (*init)(BleServiceObject* service);
} BleServiceDescriptor;

typedef struct {
  uint16_t handle;
  bool modified;
  uint8_t max_data_size;
  uint8_t data_size;
  uint8_t* data;
  const BleCharacteristicDescriptor* descriptor;
} BleCharacteristicObject;

typedef struct {
  PowerEventType event_type;
  KovaThread* thr;  // "BatTest"
  Power* power;
  KovaPubSubSubscription* subscription;
} BleBatteryServiceContext;

struct BleServiceObject {
  BleServiceState state;
  const BleServiceDescriptor* desc;
  BleCharacteristicObject chars[BLE_SERVICE_CHARS_MAX];
  KovaMessageQueue* message_queue;  // the Ble queue
  KovaMutex* service_lock;
  IntercomChannel* intercom;
  KovaSemaphore* frame_lock;
  size_t frame_size;
  uint8_t frame_buf[BLE_SERVICE_FRAME_SIZE];
  uint8_t output[BLE_SERVICE_FRAME_SIZE];
  void* data_context;
};

struct Ble {
  BleServiceState state;
  KovaMessageQueue* message_queue;
  KovaSemaphore* mailbox_lock;
  BleIntercomFrameGeneric mailbox;
  KovaEventLoop* event_loop;
  IntercomChannel* intercom;
  KovaSemaphore* access_semaphore;
  BleServiceObject services[BleServiceIndexCount];
  BleMessage* current_message;
  // Guards current_message between a caller that gives up and the loop.
  KovaMutex* call_mutex;
};

extern const BleServiceDescriptor ble_service_config[BleServiceIndexCount];

// Builds the service (the record "ble" included) over the open link.
Ble* ble_alloc();
// The link's receive thread: checks one frame and hands it to the loop.
void ble_backend_intercom_rx_callback(const void* data, size_t size, void* context);

// GATT services (ble_service.cpp).
void ble_service_alloc(BleServiceObject* service, const BleServiceDescriptor* desc, KovaMessageQueue* queue,
                       IntercomChannel* intercom);
// Copies a received frame into the service's buffer and queues it; false
// (logged) when it does not fit or cannot be taken in time.
bool ble_service_process_mailbox(BleServiceObject* service, const BleIntercomFrameGeneric* frame);
// One queued command, in the service's thread.
void ble_service_process(BleServiceObject* service, BleCommand command);
// Sets a characteristic's value; false (logged, nothing written) for an
// index the service lacks or a value longer than the characteristic holds.
// Service lock held.
bool ble_characteristic_set(BleServiceObject* service, uint16_t intercom_index, const uint8_t* data, size_t size);
// A copy of a characteristic's value, under the service lock; false for an
// index the service lacks. For tests.
bool ble_characteristic_get(BleServiceObject* service, uint16_t intercom_index, uint8_t* out, size_t* size);
// The battery service's two values from the power service's information.
void ble_battery_values(const PowerInfo& info, uint8_t* level, uint8_t status[3]);
