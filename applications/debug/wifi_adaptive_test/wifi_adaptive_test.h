// The debug application "WiFi Adaptive Test": a transmit load for radio
// measurements. While Wi-Fi is up it sends WIFI_ADAPTIVE_TEST_PAYLOAD_SIZE
// byte UDP datagrams (byte i is i modulo 255) back to back to port
// WIFI_ADAPTIVE_TEST_PORT of the device's subnet's .50 address, from a
// worker thread, until Short Back; the back display shows both addresses.
// A device that itself has the .50 address sends nothing (it would only
// flood its own stack) and says so.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t WIFI_ADAPTIVE_TEST_PAYLOAD_SIZE = 977;
constexpr uint16_t WIFI_ADAPTIVE_TEST_PORT = 5000;
constexpr uint8_t WIFI_ADAPTIVE_TEST_TARGET_HOST = 50;

// The thread body (row "WiFi Adaptive Test" of the debug table); `args` unused.
int32_t wifi_adaptive_test_app(void* args);
