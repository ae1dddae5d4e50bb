// The computer at the other end of the USB cable: it enumerates the device
// as a computer would, binds its CDC-NCM function and then moves Ethernet
// frames between the device and a sink of the caller's (the TAP interface
// in the simulator, the test in tests).
//
// How it works. The computer reacts to the controller model's callbacks:
// each control transfer goes out once the one before has ended (its status
// stage taken or answered), so enumeration is one chain of requests from
// the bus reset to the data interface's selection. Every descriptor is
// checked as it arrives; a malformed one ends enumeration with an error
// (the state Failed, the reason on standard error), as a computer's log
// would show it. Bound, frames are sent as one-datagram NTB16 blocks and
// the device's blocks are read with the computer's own codec
// (host_usb_ntb.h), not the device's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum HostUsbState : uint8_t {
  HostUsbStateUnplugged,
  HostUsbStateEnumerating,
  HostUsbStateBound,  // the NCM data interface is selected: frames flow
  HostUsbStateFailed,
  HostUsbStateSuspended,
};

// What enumeration read, for tests.
struct HostUsbDescriptors {
  std::vector<uint8_t> device, qualifier, configuration, other_speed, bos, ms_os_20, webusb_url, ntb_parameters;
  std::vector<std::vector<uint8_t>> strings;  // by index, 0 to 5
};

using HostUsbFrameSink = void (*)(const uint8_t* frame, size_t size, void* context);

// Takes the controller's host side; frames from the device go to `sink`
// (called in the firmware's context, under the chip's lock).
void host_usb_attach(HostUsbFrameSink sink, void* context);
// The cable: in (enumeration starts once the device is on the bus) or out.
void host_usb_plug(bool plugged);
void host_usb_suspend(bool suspended);
HostUsbState host_usb_state();
// Readable (a byte) after each change of the state, for a thread that
// follows it; -1 when no pipe can be made.
int host_usb_state_fd();
std::string host_usb_error();
HostUsbDescriptors host_usb_descriptors();
// One Ethernet frame to the device; false unless bound.
bool host_usb_send_frame(const uint8_t* frame, size_t size);
// Raw bytes to the device's bulk OUT endpoint, for tests of bad blocks.
bool host_usb_send_block(const uint8_t* block, size_t size);
// Frames the device sent in blocks that failed the checks.
uint32_t host_usb_bad_blocks();
// The MAC address the device named for the computer's side (string 5).
bool host_usb_mac_address(uint8_t mac[6]);

// The TAP interface `name` as the computer's network adapter: frames both
// ways, the interface up while bound. False with `error` set when the TAP
// cannot be opened (it needs root and /dev/net/tun).
bool host_usb_tap_start(const char* name, std::string* error);
