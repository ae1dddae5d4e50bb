// The co-processor's Bluetooth side (link channel 5): its GATT server with
// the four services the device fills, and a phone that reads and writes
// their characteristics, played by tests (the calls below) and by a person
// (the co-processor console's "ble" command).
//
// Every frame is an 8-byte header (type: 0 Request, 1 Response, 2
// Notification; command; service index; padding; 32-bit data size) and its
// data. The model answers each Request of the device with one Response of
// the same command: GetStatus with its state (0 Reset until the first
// set-up, then 2 Ready, 3 Advertising while enabled, 4 Connected once a
// phone came), Enable, Disable, ServiceInit (whose characteristics it
// keeps). The device's ServiceNotify notifications change a characteristic's
// value. A phone reaches a characteristic only while the radio advertises
// or is connected, and only once its service is set up; a phone's write
// reaches the device as a ServiceNotify notification. Frames that break the
// form are refused (counted) and change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr uint8_t kHostBleServices = 4;

struct HostCoprocessorBleState {
  uint8_t state;
  uint8_t set_up;  // bit n: service n has had its ServiceInit
  uint32_t requests;
  uint32_t notifications;  // ServiceNotify frames from the device
  uint32_t refused;
};
HostCoprocessorBleState host_coprocessor_ble_state();

// A phone reads a characteristic: its value, or nothing (the radio off, the
// service not set up, no such characteristic).
std::optional<std::vector<uint8_t>> host_coprocessor_ble_phone_read(uint8_t service, uint8_t characteristic);
// A phone writes a characteristic: false (nothing sent) under the same
// conditions as a read, or for a value over 255 bytes.
bool host_coprocessor_ble_phone_write(uint8_t service, uint8_t characteristic, std::span<const uint8_t> value);
// The co-processor asks the device for a service's set-up again.
void host_coprocessor_ble_request_setup(uint8_t service);
// For tests: any bytes as one frame of channel 5 (a broken co-processor),
// and no responses to requests from now on (until the next attach).
void host_coprocessor_ble_send_raw(std::span<const uint8_t> data);
void host_coprocessor_ble_set_silent(bool silent);

// The console's "ble" command; its output.
std::string host_coprocessor_ble_console(std::string_view args);
