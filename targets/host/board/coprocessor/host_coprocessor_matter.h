// The co-processor's Matter side (link channel 7), with the hooks by which
// tests and the simulator play a Matter controller.
//
// Every frame is 284 bytes: a type byte (0 SwitchState, 1 Reset, 2 Commission,
// 3 PairingCodes, 4 CommissionStatus, 5 FabricCountUpdate) and its payload.
// The model holds the switch (on/off, set by the device and by a controller),
// the commissioning window, and the count of fabrics. A Commission opens the
// window for 900 s and answers with the pairing codes some 20 ms later; a
// Reset forgets the fabrics and closes the window. The codes are the
// standard Matter onboarding payload (a base-38 "MT:" QR text and an
// 11-digit manual code) of a test vendor's product, with a discriminator and
// passcode derived from the chip's unique id, so one device always shows
// the same codes. A controller pairs only while the window is open and
// switches only once a fabric exists; each reaches the device as frames.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct HostCoprocessorMatterCodes {
  uint16_t discriminator;  // 12 bits
  uint32_t passcode;       // 1..99999998, none of the forbidden ones
  std::string qr_code;     // "MT:..."
  std::string manual_code;
};

// The codes of a discriminator and passcode (vendor 0xFFF1, product 0x8000,
// standard flow, discovery over BLE).
HostCoprocessorMatterCodes host_coprocessor_matter_codes_of(uint16_t discriminator, uint32_t passcode);
// The codes of the chip's unique id, as the model sends them.
HostCoprocessorMatterCodes host_coprocessor_matter_codes();

struct HostCoprocessorMatterState {
  bool switch_on;
  uint8_t fabric_count;
  bool window_open;
  uint32_t commission_requests;  // Commission frames from the device
  uint32_t resets;               // Reset frames from the device
};
HostCoprocessorMatterState host_coprocessor_matter_state();

// A controller on a fabric sets the switch: false (nothing sent) when no
// fabric exists.
bool host_coprocessor_matter_controller_switch(bool on);
// A controller commissions the device with its codes: Started now, then
// after 200 ms Complete with the new fabric count (or Failed). False
// (nothing sent) while the window is closed.
bool host_coprocessor_matter_controller_pair(bool succeed);

// For tests: no answer to Commission frames (the codes never come), and the
// delay of the answer otherwise.
void host_coprocessor_matter_set_silent(bool silent);
void host_coprocessor_matter_set_codes_delay_ms(uint32_t ms);
// For tests: any bytes as one frame of channel 7 (a broken co-processor).
void host_coprocessor_matter_send_raw(std::span<const uint8_t> data);

// The console's "matter" command; its output.
std::string host_coprocessor_matter_console(std::string_view args);
