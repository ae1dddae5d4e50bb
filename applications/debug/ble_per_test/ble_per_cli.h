// The Bluetooth packet-error-rate test on the co-processor's console
// ("ble_per_test"), one instance at a time; everything typed is logged at
// Debug under "BlePerCli". Each command is one line, "%s\r\n" or
// "%s %d\r\n".
#pragma once

#include <cstdint>

#include "per_cli/per_cli.h"

typedef struct {
  uint8_t mode_work;  // 0 burst, 1 continuous, 2 carrier
  uint8_t mode;       // 0 Tx, 1 Rx
  uint8_t hopping;
  uint8_t channel;   // 0..39: 2402 + 2 * channel MHz
  uint8_t tx_power;  // dBm, 127 the most
  uint8_t payload_len;
  uint8_t payload_type;
  uint8_t rate;
} BlePerCliSettings;

// Connects, waits 100 ms, types "ble_per_test" and waits up to 5 s for
// "start_app:". False when the bridge refuses or the test never starts;
// then the module is not running (a silent test was told "stop" first).
// `on_counters` runs on the worker after each counter line.
bool ble_per_cli_init(PerCliCountersCallback on_counters, void* context);
bool ble_per_cli_is_running();
// Resets the counters and types the settings, then "rx" or "tx".
void ble_per_cli_start(const BlePerCliSettings* settings);
// Types "stop" and waits 500 ms; nothing when not running.
void ble_per_cli_stop();
// Types "exit", waits 500 ms and ends the connection.
void ble_per_cli_deinit();
