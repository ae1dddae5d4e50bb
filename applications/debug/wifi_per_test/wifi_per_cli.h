// The Wi-Fi RF test on the co-processor's console ("wifi_rf_test"), one
// instance at a time, set up anew by every start and torn down by every
// stop; everything typed is logged at Debug under "WifiPerCli".
#pragma once

#include <cstdint>

#include "per_cli/per_cli.h"

typedef struct {
  const char* mode_work;  // typed as it is: "burst", "continuous", "cw", ...
  uint8_t mode;           // 0 Tx, 1 Rx
  uint8_t channel;        // 1..14
  uint8_t tx_power;       // dBm, 127 the most
  const char* rate;       // typed as it is: "6", "MCS7", "802.11b_1", ...
} WifiPerCliSettings;

// Connects, waits 100 ms, types "wifi_rf_test", waits up to 5 s for
// "start_app:" and types the settings and "rx 1000" or "tx_start". False
// when the bridge refuses or the test never starts; the caller then calls
// wifi_per_cli_stop. `on_counters` runs on the worker after each counter line.
bool wifi_per_cli_start(PerCliCountersCallback on_counters, void* context, const WifiPerCliSettings* settings);
// Types "tx_stop", waits 1 s, types "exit", waits 500 ms and ends the
// connection; nothing when there is none.
void wifi_per_cli_stop();
