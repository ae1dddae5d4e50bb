// The debug application "MqttTest": the cloud client's state (record
// "MQTT") on the back display, the front one pointing there. Short Start
// asks for a link PIN while connected and not linked, and the PIN shows on
// the back display until the next change of state; Long Start unlinks;
// Short Back or the loader's Exit ends it. The PIN never goes to the log.
#pragma once

#include <cstdint>

// The thread body (row "MqttTest" of the debug table); `args` unused.
int32_t mqtt_test_app(void* args);
