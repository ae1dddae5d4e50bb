// The power service's own records: the service object and its requests.
#pragma once

#include <cstdint>

#include "kova/core/event_flag.h"
#include "kova/core/event_loop.h"
#include "kova/core/message_queue.h"
#include "kova/core/semaphore.h"
#include "kova/core/thread.h"
#include "power/power.h"
#include "power/power_usb_pd.h"

inline constexpr uint32_t POWER_MESSAGE_QUEUE_SIZE = 4;
inline constexpr uint32_t POWER_UPDATE_INTERVAL_MS = 1000;
inline constexpr uint32_t POWER_INPUT_CURRENT_LIMIT_MA = 500;
inline constexpr uint32_t POWER_CHARGE_CURRENT_LIMIT_MA = 1500;
inline constexpr uint32_t POWER_CHARGE_VOLTAGE_LIMIT_MV = 4200;
inline constexpr uint32_t POWER_PD_DEFAULT_VOLTAGE_MV = 9000;

typedef enum : uint8_t {
  PowerMessageTypeOff = 0,
  PowerMessageTypeReboot = 1,
  PowerMessageTypeGetInfo = 2,
  PowerMessageTypeIsUsbConnected = 3,
  PowerMessageTypeIsBatteryReady = 4,
  PowerMessageTypeChargeEnable = 5,
  PowerMessageTypeSetChargeCurrent = 6,
  PowerMessageTypePdGetInfo = 7,
  PowerMessageTypePdRequest = 8,
  PowerMessageTypeUsbPdUpdate = 9,
} PowerMessageType;

typedef struct {
  PowerMessageType type;
  KovaApiLock lock;  // null: nobody waits
  union {
    PowerRebootMode reboot_mode;
    struct {
      uint32_t voltage;  // mV
      uint32_t current;  // mA
    } pd_mode;
    PowerInfo* power_info;
    PowerPdInfo* pd_info;
    bool* param_bool;  // Off: the answer (false: the power stays on)
    int32_t* param_int;
  };
} PowerMessage;

struct Power {
  KovaEventLoop* event_loop;
  KovaMessageQueue* message_queue;  // of PowerMessage
  KovaSemaphore* gpio_semaphore;    // released by the charger's interrupt line
  PowerUsbPd* usb_pd;
  KovaPubSub* event_pubsub;
  struct {
    bool charger_alive;
    bool battery_ready;
    bool usb_connected;
    bool pd_initialized;
  } state;
  PowerInfo info;
  PowerPdInfo pd_info;
  uint32_t input_current_limit;    // mA
  uint32_t charger_current_limit;  // mA
  bool charger_enabled;
  PowerBatteryState battery_state;
  KovaThreadId thread;  // "PowerSrv": its own reports are handled, not queued
  bool read_failed;     // the last periodic read-out failed
};

// The sink's report of a contract (or of the passive current).
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);
// The battery model: Normal, Low, Critical from the filtered voltage.
void power_process_battery_state(Power* power, uint32_t voltage_mv, bool charging);
const char* power_battery_state_name(PowerBatteryState state);
