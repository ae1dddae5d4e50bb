// The four GATT services whose content the system owns, their set-up
// frames, the frames the co-processor sends for them, and the battery
// notifications.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ble/ble_i.h"
#include "kova/core/check.h"
#include "kova/core/kernel.h"
#include "kova/core/log.h"
#include "kova/core/record.h"
#include "kova_hal/kova_hal_info.h"

#define TAG "BleServiceBase"

namespace {

constexpr uint32_t kBatteryFlag = 1;
constexpr uint32_t kBatteryStackSize = 1024;
// Leaves 62 bytes of data in a 70-byte frame; set-ups, notifications and variable values are
// measured against this.
constexpr size_t kServiceDataMax = BLE_SERVICE_FRAME_SIZE - BLE_INTERCOM_HEADER_SIZE;

bool ble_service_device_info_init_u5(BleServiceObject* service);
bool ble_service_battery_init(BleServiceObject* service);
bool ble_service_uart_init(BleServiceObject*) { return true; }

// A size of 0 means no buffer until the first value arrives. Each intercom_index equals its
// position in the table, which ble_characteristic_set relies on when it uses the index directly on
// chars. The order must also match kKeys in collect_info.
constexpr BleCharacteristicDescriptor kDeviceInfoChars[] = {
    {0, 0, 0, "Serial Number"},
    {1, 0, 0, "Hardware Revision"},
    {2, 0, 0, "Software Revision"},
};
// The sizes must stay those of the values from ble_battery_values, one byte and three:
// bat_test_thread writes into the second buffer directly.
constexpr BleCharacteristicDescriptor kBatteryChars[] = {
    {0, 1, 0, "Battery Level"},
    {1, 3, 0, "Battery Status"},
};
constexpr BleCharacteristicDescriptor kUartChars[] = {
    {0, 5, 0, "Uart Rx"},
    {1, 5, 0, "Uart Tx"},
};
constexpr BleCharacteristicDescriptor kHm10Chars[] = {
    {0, 5, 0, "HM10 Rx"},
    {1, 5, 0, "HM10 Tx"},
};

// Stops the build when a table outgrows the fixed chars array of a service object.
template <size_t N>
constexpr uint8_t count(const BleCharacteristicDescriptor (&)[N]) {
  static_assert(N <= BLE_SERVICE_CHARS_MAX);
  return N;
}

// Waits at most BLE_TIMEOUT_MS. On nullptr the lock is not held, so the caller must leave without
// calling unlock_service.
BleServiceObject* lock_service(BleServiceObject* service) {
  if (kova_mutex_acquire(service->service_lock, kova_ms_to_ticks(BLE_TIMEOUT_MS)) != KovaStatusOk) {
    KOVA_LOG_W(TAG, "%s - service lock failed", service->desc->name);
    return nullptr;
  }
  return service;
}

void unlock_service(BleServiceObject* service) { kova_mutex_release(service->service_lock); }

// The frame's own header decides how many bytes go out, so put_header must have run on it first. A
// partial transmission counts as a failure.
bool ble_service_send(BleServiceObject* service, const uint8_t* frame) {
  BleIntercomFrameHeader header;
  // Copied out because a plain byte pointer promises no alignment for the 32-bit size field.
  memcpy(&header, frame, sizeof header);
  const size_t size = sizeof header + header.data_size;
  if (intercom_tx(service->intercom, frame, size, kova_ms_to_ticks(BLE_TIMEOUT_MS)) != size) {
    KOVA_LOG_W(TAG, "%s - frame not sent", service->desc->name);
    return false;
  }
  return true;
}

// data_size counts only the bytes after the header; ble_service_send adds the header itself.
void put_header(uint8_t* frame, BleIntercomFrameType type, BleCommand command, BleServiceIndex index,
                uint32_t data_size) {
  const BleIntercomFrameHeader header{type, command, index, 0, data_size};
  memcpy(frame, &header, sizeof header);
}

// The set-up Request of every characteristic, in output. A characteristic
// whose value no longer fits the service's frame is left out, logged.
void ble_service_build_init(BleServiceObject* service) {
  uint8_t* data = service->output + BLE_INTERCOM_HEADER_SIZE;
  // Byte 0 is kept for the number of characteristics, which is known only after the loop.
  size_t used = 1;
  uint8_t included = 0;
  for (uint8_t i = 0; i < service->desc->char_count; ++i) {
    BleCharacteristicObject& c = service->chars[i];
    // Each entry costs two bytes, index and length, before its value. With values of 20, 8 and 30
    // bytes, used goes 1, 23, 33; the third would reach 65, over 62, so the frame carries two
    // entries and 33 data bytes. The loop goes on after a refusal, since a later, shorter value
    // may still fit.
    if (used + 2 + c.data_size > kServiceDataMax) {
      KOVA_LOG_W(TAG, "%s - %s does not fit the set-up, left out", service->desc->name, c.descriptor->name);
      continue;
    }
    data[used] = static_cast<uint8_t>(c.descriptor->intercom_index);
    data[used + 1] = c.data_size;
    if (c.data_size > 0) memcpy(data + used + 2, c.data, c.data_size);
    used += 2 + c.data_size;
    c.modified = false;
    ++included;
  }
  data[0] = included;
  put_header(service->output, BleIntercomFrameTypeRequest, BleCommandServiceInit, service->desc->index,
             static_cast<uint32_t>(used));
}

// Runs with the service lock held. The values are refreshed before the frame is built from them.
// Sending does not make the service ready; that happens when the co-processor's response comes in.
void ble_service_target_init(BleServiceObject* service) {
  if (!service->desc->init(service)) {
    KOVA_LOG_W(TAG, "%s - init failed", service->desc->name);
    return;
  }
  ble_service_build_init(service);
  ble_service_send(service, service->output);
}

// A phone's write: kept in the characteristic, not acted on.
void ble_service_notify(BleServiceObject* service, const BleIntercomFrameHeader& header, const uint8_t* data) {
  // The data is an index, a length and the value, so a 3-byte value needs data_size 5 and data[1]
  // 3. Testing for two bytes first keeps the subtraction from wrapping below zero.
  if (header.data_size < 2 || data[1] != header.data_size - 2) {
    KOVA_LOG_W(TAG, "%s - notification of %lu bytes dropped", service->desc->name,
               static_cast<unsigned long>(header.data_size));
    return;
  }
  // Success proves that the index is within the service's characteristics, so the log line may use
  // it on chars.
  if (ble_characteristic_set(service, data[0], data + 2, data[1])) {
    KOVA_LOG_I(TAG, "%s - %s written, %u bytes", service->desc->name, service->chars[data[0]].descriptor->name,
               static_cast<unsigned>(data[1]));
  }
}

// Called with both the service lock and the frame's semaphore held, so frame_buf cannot be
// replaced while it is read.
void ble_service_process_input_frame(BleServiceObject* service) {
  BleIntercomFrameHeader header;
  memcpy(&header, service->frame_buf, sizeof header);
  const uint8_t* data = service->frame_buf + sizeof header;
  switch (header.frame_type) {
    case BleIntercomFrameTypeRequest:
      if (header.command == BleCommandServiceInit) {
        ble_service_target_init(service);
      } else {
        ble_service_send(service, service->output);
      }
      break;
    case BleIntercomFrameTypeResponse:
      if (header.command == BleCommandServiceInit) {
        service->state = BleServiceStateReady;
        KOVA_LOG_I(TAG, "%s ready", service->desc->name);
      }
      break;
    case BleIntercomFrameTypeNotification:
      if (header.command == BleCommandServiceNotify) ble_service_notify(service, header, data);
      break;
    default:
      KOVA_LOG_W(TAG, "%s - frame of type %u dropped", service->desc->name, static_cast<unsigned>(header.frame_type));
      break;
  }
}

// The position of a key in kKeys is the index of the characteristic it fills: u5_hardware_uid goes
// to 0, the serial number. Other keys are ignored. The text is stored without its terminating
// zero, as the length travels beside it.
void collect_info(const char* key, const char* value, bool, void* context) {
  auto* service = static_cast<BleServiceObject*>(context);
  constexpr std::string_view kKeys[] = {"u5_hardware_uid", "u5_firmware_target", "u5_firmware_commit"};
  for (uint16_t i = 0; i < std::size(kKeys); ++i) {
    if (kKeys[i] == key) {
      ble_characteristic_set(service, i, reinterpret_cast<const uint8_t*>(value), strlen(value));
    }
  }
}

// Succeeds even when a key never turns up; that characteristic then goes into the set-up with
// length 0.
bool ble_service_device_info_init_u5(BleServiceObject* service) {
  kova_hal_info_get(collect_info, '_', service);
  return true;
}

// Needs the service lock, so that level and status change together for anyone else who takes it.
void ble_battery_set(BleServiceObject* service, const PowerInfo& info) {
  uint8_t level = 0;
  uint8_t status[3];
  ble_battery_values(info, &level, status);
  ble_characteristic_set(service, 0, &level, 1);
  ble_characteristic_set(service, 1, status, sizeof status);
}

// Builds the frame on the stack, leaving the set-up in output untouched. The level gives 3 data
// bytes and the status 5. The caller holds the service lock.
void ble_battery_notify(BleServiceObject* service, uint16_t index) {
  const BleCharacteristicObject& c = service->chars[index];
  uint8_t frame[BLE_SERVICE_FRAME_SIZE];
  put_header(frame, BleIntercomFrameTypeNotification, BleCommandServiceNotify, BleServiceIndexBattery,
             2u + c.data_size);
  frame[BLE_INTERCOM_HEADER_SIZE] = static_cast<uint8_t>(index);
  frame[BLE_INTERCOM_HEADER_SIZE + 1] = c.data_size;
  memcpy(frame + BLE_INTERCOM_HEADER_SIZE + 2, c.data, c.data_size);
  ble_service_send(service, frame);
}

int32_t bat_test_thread(void* arg) {
  auto* service = static_cast<BleServiceObject*>(arg);
  auto* context = static_cast<BleBatteryServiceContext*>(service->data_context);
  for (;;) {
    kova_thread_flags_wait(kBatteryFlag, KovaFlagWaitAny, KovaWaitForever);
    // Copied once, so the decisions below agree even if the callback stores another type
    // meanwhile.
    const PowerEventType event = context->event_type;
    PowerInfo info{};
    // Queried before the service lock is taken, so the lock is not held while the power service
    // answers.
    if (event == PowerEventChargeAmountUpdate) power_get_info(context->power, &info);
    // Without the lock this round is given up, and the thread waits for the next flag.
    if (lock_service(service) == nullptr) continue;
    if (event == PowerEventBatteryPresent) {
      // Changes only bit 0 of the status's low byte; the other bits keep their last values. The
      // buffer exists from ble_service_alloc on, because this characteristic has a fixed size.
      service->chars[1].data[1] |= 1;  // battery_present
    } else if (event == PowerEventChargeAmountUpdate) {
      ble_battery_set(service, info);
    }
    ble_battery_notify(service, 0);
    ble_battery_notify(service, 1);
    unlock_service(service);
  }
}

void ble_power_pubsub_message_callback(const void* message, void* context) {
  auto* service = static_cast<BleServiceObject*>(context);
  auto* battery = static_cast<BleBatteryServiceContext*>(service->data_context);
  // Not under the service lock: its holder may be waiting on the power
  // service, whose thread runs this callback. One byte, read by "BatTest".
  battery->event_type = static_cast<const PowerEvent*>(message)->type;
  // Set after the type is stored, so the woken thread finds it in place. The notifications are
  // left to that thread, and the power service's thread does not wait for the link.
  kova_thread_flags_set(kova_thread_get_id(battery->thr), kBatteryFlag);
}

bool ble_service_battery_init(BleServiceObject* service) {
  auto* context = static_cast<BleBatteryServiceContext*>(service->data_context);
  // Made at the first set-up and kept. The zeroed memory matters: a null thr below tells that the
  // thread and subscription are still to be made.
  if (context == nullptr) {
    context = static_cast<BleBatteryServiceContext*>(calloc(1, sizeof(BleBatteryServiceContext)));
    service->data_context = context;
    context->power = static_cast<Power*>(kova_record_open(RECORD_POWER));
  }
  PowerInfo info{};
  power_get_info(context->power, &info);
  ble_battery_set(service, info);
  // The co-processor may ask for the set-up again: one subscription and one
  // thread for the service's life.
  if (context->thr == nullptr) {
    // The thread comes before the subscription because the callback signals context->thr as soon
    // as an event is published.
    context->thr = kova_thread_alloc_ex("BatTest", kBatteryStackSize, bat_test_thread, service);
    kova_thread_start(context->thr);
    context->subscription =
        kova_pubsub_subscribe(power_get_pubsub(context->power), ble_power_pubsub_message_callback, service);
  }
  return true;
}

}  // namespace

const BleServiceDescriptor ble_service_config[BleServiceIndexCount] = {
    {BleServiceIndexDeviceInfo, count(kDeviceInfoChars), BleServiceInitMethodRemote, kDeviceInfoChars,
     "Device Information", ble_service_device_info_init_u5},
    {BleServiceIndexBattery, count(kBatteryChars), BleServiceInitMethodLocal, kBatteryChars, "Battery Service",
     ble_service_battery_init},
    {BleServiceIndexUart, count(kUartChars), BleServiceInitMethodRemote, kUartChars, "Nordic UART",
     ble_service_uart_init},
    {BleServiceIndexSilabsUart, count(kHm10Chars), BleServiceInitMethodRemote, kHm10Chars, "HM10 UART",
     ble_service_uart_init},
};

// The 16-bit state is stored low byte first, after the flags byte, which puts battery_present in
// bit 0 of status[1], where bat_test_thread sets it.
void ble_battery_values(const PowerInfo& info, uint8_t* level, uint8_t status[3]) {
  *level = info.charge;
  const uint16_t charging = info.is_charging ? 1 : 0;
  // While charging the sum is 1 + 2 + 32 + 128 + 1024 = 0x04A3, giving status 00 A3 04. Otherwise
  // it is 1 + 64 + 128 + 1024 = 0x04C1, giving 00 C1 04.
  const uint16_t state = 1u                           // battery_present
                         | charging << 1              // wired_source_present
                         | (charging ? 1u : 2u) << 5  // battery_charge_state
                         | 1u << 7                    // battery_charge_level
                         | 2u << 9;                   // charging_type
  status[0] = 0;                                      // flags
  status[1] = static_cast<uint8_t>(state & 0xFF);
  status[2] = static_cast<uint8_t>(state >> 8);
}

// Expects a zeroed object: data_context and the data pointers of variable characteristics are not
// written here, yet later code tests them for null.
void ble_service_alloc(BleServiceObject* service, const BleServiceDescriptor* desc, KovaMessageQueue* queue,
                       IntercomChannel* intercom) {
  service->state = BleServiceStateReset;
  service->desc = desc;
  service->message_queue = queue;
  service->intercom = intercom;
  service->service_lock = kova_mutex_alloc(KovaMutexTypeNormal);
  // One permit, free at the start. It is taken when a frame is queued and given back in a
  // different call, once the frame has been handled.
  service->frame_lock = kova_semaphore_alloc(1, 1);
  service->frame_size = BLE_SERVICE_FRAME_SIZE;
  for (uint8_t i = 0; i < desc->char_count; ++i) {
    BleCharacteristicObject& c = service->chars[i];
    c.descriptor = &desc->char_descriptors[i];
    c.max_data_size = c.descriptor->initial_data_size;
    // A fixed characteristic counts as full from the start, so a UART set-up sends five zero bytes
    // for each one until something is written.
    c.data_size = c.max_data_size;
    if (c.max_data_size > 0) c.data = static_cast<uint8_t*>(calloc(1, c.max_data_size));
  }
}

bool ble_characteristic_set(BleServiceObject* service, uint16_t intercom_index, const uint8_t* data, size_t size) {
  if (intercom_index >= service->desc->char_count) {
    KOVA_LOG_W(TAG, "%s - no characteristic %u, value dropped", service->desc->name,
               static_cast<unsigned>(intercom_index));
    return false;
  }
  BleCharacteristicObject& c = service->chars[intercom_index];
  // An empty first value allocates nothing and leaves the size open for the next one.
  if (c.data == nullptr && size > 0) {
    // A variable characteristic takes its size from its first value.
    if (size > kServiceDataMax) {
      KOVA_LOG_W(TAG, "%s - %s: value of %zu bytes dropped", service->desc->name, c.descriptor->name, size);
      return false;
    }
    c.data = static_cast<uint8_t*>(calloc(1, size));
    // From here on the capacity is fixed: after a first value of 12 bytes, one of 8 is taken and
    // one of 13 refused. The limit of 62 above keeps the cast from losing bits.
    c.max_data_size = static_cast<uint8_t>(size);
  }
  if (size > c.max_data_size) {
    KOVA_LOG_W(TAG, "%s - %s: value of %zu bytes longer than its %u, dropped", service->desc->name, c.descriptor->name,
               size, static_cast<unsigned>(c.max_data_size));
    return false;
  }
  if (size > 0) memcpy(c.data, data, size);
  c.data_size = static_cast<uint8_t>(size);
  c.modified = true;
  return true;
}

bool ble_characteristic_get(BleServiceObject* service, uint16_t intercom_index, uint8_t* out, size_t* size) {
  if (intercom_index >= service->desc->char_count) return false;
  // Waits without a time limit, unlike lock_service. The caller's buffer must have room for the
  // whole value, as its size is not checked.
  kova_check(kova_mutex_acquire(service->service_lock, KovaWaitForever) == KovaStatusOk);
  const BleCharacteristicObject& c = service->chars[intercom_index];
  if (c.data_size > 0) memcpy(out, c.data, c.data_size);
  *size = c.data_size;
  unlock_service(service);
  return true;
}

// On success the frame's semaphore stays taken and ble_service_process gives it back; on failure
// it is not left taken by this call.
bool ble_service_process_mailbox(BleServiceObject* service, const BleIntercomFrameGeneric* frame) {
  const size_t size = frame->header.data_size + BLE_INTERCOM_HEADER_SIZE;
  if (size > service->frame_size) {
    KOVA_LOG_W(TAG, "%s - frame of %zu bytes dropped", service->desc->name, size);
    return false;
  }
  if (kova_semaphore_acquire(service->frame_lock, kova_ms_to_ticks(BLE_TIMEOUT_MS)) != KovaStatusOk) {
    KOVA_LOG_W(TAG, "%s - frame lock failed", service->desc->name);
    return false;
  }
  // Clears what a longer earlier frame left behind the end of this one.
  memset(service->frame_buf, 0, sizeof service->frame_buf);
  memcpy(service->frame_buf, frame, size);
  const BleServiceCommand command{BleCommandServiceProcessFrame, service->desc->index};
  if (kova_message_queue_put(service->message_queue, &command, kova_ms_to_ticks(BLE_TIMEOUT_MS)) != KovaStatusOk) {
    KOVA_LOG_W(TAG, "%s - unable to enqueue for processing", service->desc->name);
    kova_semaphore_release(service->frame_lock);  // else no later frame gets in
    return false;
  }
  return true;
}

void ble_service_process(BleServiceObject* service, BleCommand command) {
  if (lock_service(service) == nullptr) {
    // The frame is given up, but its permit must still go back, or later frames would time out in
    // ble_service_process_mailbox.
    if (command == BleCommandServiceProcessFrame) kova_semaphore_release(service->frame_lock);
    return;
  }
  if (command == BleCommandServiceInit) {
    ble_service_target_init(service);
  } else if (command == BleCommandServiceProcessFrame) {
    ble_service_process_input_frame(service);
    // Released only after the handling, since the next frame overwrites frame_buf.
    kova_semaphore_release(service->frame_lock);
  }
  unlock_service(service);
}
