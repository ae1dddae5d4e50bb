// The Wi-Fi packet-error-rate test: the Wi-Fi RF test's settings on the
// back display; a Long Start runs the co-processor's test with them
// through its console and shows the received-packet counters, a Long
// Start or Short Back stops it, a Short Back leaves.
#pragma once

#include <cstdint>

// The thread body (row "WiFi PER Test" of the debug application table).
int32_t wifi_per_test_app(void* args);
