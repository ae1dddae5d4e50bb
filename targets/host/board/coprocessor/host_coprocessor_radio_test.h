// The co-processor console's radio test applications: "ble_per_test" (the
// Bluetooth packet-error-rate test) and "wifi_rf_test" (the Wi-Fi RF test).
// Typing the name on the console enters the application, which answers
// "<name>: start_app: 1" and then takes its own commands, one a line, with
// no prompt: settings ("channel N", "phy_rate N", ... / "set_power N",
// "set_rate R", ...) are acknowledged with "ok", "tx"/"rx" (Bluetooth) or
// "tx_start"/"rx N" (Wi-Fi) start a test, "stop"/"tx_stop" stop it, "exit"
// goes back to the console's prompt.
//
// How it works. While a test runs, every 100 ms of device time the radio
// "sends" or "receives" 10 packets and prints what changed since its last
// report as counter lines "<name>: tx_dones: N" (transmit) or
// "<name>: crc_pass_cnt: N", "<name>: crc_fail_cnt: N", "<name>: rssi: N"
// (receive). A Bluetooth run in burst mode ("mode 0") ends after 1000
// packets, a Wi-Fi "rx N" after N; the others run until stopped. The
// received packets fail their CRC at the set error rate,
// counted from the totals so the figures add up exactly. A report that
// would fall into a line being typed waits for the next period.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Percent (0..100) of received packets that fail; attach sets 0.
void host_coprocessor_radio_test_set_error_rate(uint8_t percent);
// Silent: the applications never say "start_app:"; attach clears it.
void host_coprocessor_radio_test_set_silent(bool silent);
struct HostCoprocessorRadioTestOptions {
  uint8_t error_rate;
  bool silent;
};
// The simulator's option: "errors=PERCENT" or "silent" sets its field;
// false (nothing changed) for anything else.
bool host_coprocessor_radio_test_parse(const char* text, HostCoprocessorRadioTestOptions* options);

// True while a test runs (until stopped or its packets are done).
bool host_coprocessor_radio_test_running();

// The lines typed on the console since attach, the last 64, oldest first.
std::vector<std::string> host_coprocessor_console_lines();

// ---- Inside the model (locked) --------------------------------------------

// A fresh co-processor: options off, no lines kept.
void host_coprocessor_radio_test_attach();
// The session ended: no application, no test.
void host_coprocessor_radio_test_reset();
void host_coprocessor_console_keep_line(std::string_view line);
// True while a test application has the console.
bool host_coprocessor_radio_test_active();
// Enters an application by its console name; its first answer.
std::string host_coprocessor_radio_test_enter(std::string_view name);
// One line typed while active; the answer (after the echo's line end).
std::string host_coprocessor_radio_test_line(std::string_view line);
// Whether the console holds part of a typed line (reports wait).
void host_coprocessor_radio_test_set_typing(bool typing);
