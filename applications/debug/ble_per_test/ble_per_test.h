// The Bluetooth packet-error-rate test: the test's settings on the back
// display; a Long Start runs the co-processor's test with them through its
// console and shows the counters it prints, a Long Start or Short Back
// stops it, a Short Back leaves. Leaving always restarts the device.
#pragma once

#include <cstdint>

// The thread body (row "Ble PER Test" of the debug application table).
int32_t ble_per_test_app(void* args);
