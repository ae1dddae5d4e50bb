// The radio co-processor as the simulated board has it: a peripheral model
// at the far end of the link port of its board row (USART1, 11,250,000
// baud, RTS/CTS) and on the row's shared request line (PC6). It speaks the
// link's side that the device relies on.
//
// How it works. The model is a state machine driven by the chip's wire and
// the kernel's clock, never by a thread of its own. It starts idle. A low
// level on PC6 that it did not make itself (the device's request pulse)
// puts it into sync mode: it echoes each 0x55, and once a 0x55 has been seen
// it echoes a 0xAA and is then in frame mode, aligned on the next byte. In
// frame mode every 1024 bytes received are one frame: invalid ones are
// counted and dropped, the device's Open frames mark its channels open, and
// data frames go to the handler of their channel (a table; channel 0 is the
// keys, switch and encoder, channel 3 the status lights
// (host_coprocessor_lights.h), channel 4 the console, channel 5 Bluetooth
// (host_coprocessor_ble.h)). What the model sends
// waits in a queue per channel until the device has opened that channel,
// and starts only some time after each synchronisation, once the device
// has re-armed its reception. After the first synchronisation it sends the
// Open frame of channels 0 to 7. A sync started while frames are on the
// wire puts the frames not yet fully delivered back at the head of the
// queue. A resync of its own pulls PC6 low for a few microseconds.
//
// Every call here may be made from any thread: the calls that act hand
// their work to the model through the kernel's clock (so it runs as the
// simulated hardware does, never beside firmware code), and the ones that
// look take a copy under the model's lock. Call host_coprocessor_attach once
// the chip is configured (host_chip_configure) and before the firmware runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HostCoprocessorConfig {
  bool verbose;  // invalid frames and dropped reports are told on standard error
  // The console's device_info; null: the model's own values.
  const char* firmware_version;
  const char* mac_address;
};

// Puts a fresh co-processor on its link and request line (null config:
// defaults).
void host_coprocessor_attach(const HostCoprocessorConfig* config);
// Takes it off the wire and the line.
void host_coprocessor_detach();

// Asks the device for a resynchronisation (a few microseconds low on PC6).
void host_coprocessor_request_resync();
// A hung co-processor: while silent it takes the device's bytes and answers
// nothing, neither sync nor frames; the device's next synchronisation fails.
void host_coprocessor_set_silent(bool silent);

// ---- Keys, switch and encoder (channel 0) -------------------------------

enum HostCoprocessorButton : uint8_t {
  HostCoprocessorButtonOk = 0,
  HostCoprocessorButtonBack = 1,
  HostCoprocessorButtonStart = 2,
};
constexpr int kHostCoprocessorSwitchPositions = 5;  // Tavo, Status, Off, Apps, Settings
constexpr uint64_t kHostCoprocessorClickMs = 100;   // press to release of a click

// Each reports one 4-byte record; false (nothing sent) for a value out of range.
// Reports go out in the order they are made, none sooner than 100 ms after
// the release of a click made earlier.
bool host_coprocessor_button(HostCoprocessorButton button, bool pressed);
// A press (now, or 100 ms after the last click's release) and its release
// 100 ms later on the kernel's clock.
bool host_coprocessor_button_click(HostCoprocessorButton button);
bool host_coprocessor_switch(int position);
bool host_coprocessor_encoder(int delta);  // -32768..32767

// ---- Introspection, for tests and the simulator -------------------------

// True from a successful handshake until the next sync starts.
bool host_coprocessor_in_sync();
// Successful handshakes since attach.
uint32_t host_coprocessor_sync_count();
// Bit n set once the device's Open frame of channel n arrived.
uint16_t host_coprocessor_device_opened();
// Valid data frames the device sent on the channel.
uint32_t host_coprocessor_frames_received(uint8_t channel);
// The data of the last frames received on the channel, oldest first (at
// most kHostCoprocessorKeptFrames).
constexpr size_t kHostCoprocessorKeptFrames = 16;
std::vector<std::vector<uint8_t>> host_coprocessor_last_frames(uint8_t channel);
// Frames from the device that failed validation, and frames of the model
// dropped because their channel's queue was full.
uint32_t host_coprocessor_invalid_frames();
uint32_t host_coprocessor_dropped_frames();
// True while the console has a session (a Spawn without its Disconnect).
bool host_coprocessor_console_active();
