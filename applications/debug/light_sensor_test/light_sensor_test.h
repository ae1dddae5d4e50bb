// The light sensor test: the sensor's two raw channels and its instant and
// mean lux, read every 16 ms, and the light level as the light sensor
// service publishes it, on the back display; Short Back ends it.
#pragma once

#include <cstdint>

// The thread body (row "LightSensorTest" of the debug application table).
int32_t light_sensor_test_app(void* args);
