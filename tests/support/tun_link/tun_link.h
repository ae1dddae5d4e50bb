// A link from the device's network stack to the host for end-to-end tests:
// a TUN interface in a network namespace the test process makes for itself,
// so host peers (curl, python, mosquitto) started by the test reach the
// device's lwIP at kTunDeviceAddress and nothing else on the machine sees it.
//
// How it works: tun_link_enter_namespace() moves the process into a new
// network namespace (needs root) with its loopback up. tun_link_start()
// opens "tavo0" (IP packets, no Ethernet), gives the host side
// kTunHostAddress/24 and adds an lwIP interface with kTunDeviceAddress as
// the default route. A host thread reads packets into a fixed ring and asks
// for an interrupt through the kernel's input path; the interrupt posts a
// prepared message to lwIP's worker, which takes the packets from the ring
// into the stack. The stack's output is written straight to the TUN device.
// Run the kernel in real time: the peers are real programs.
#pragma once

constexpr const char* kTunHostAddress = "10.77.0.1";
constexpr const char* kTunDeviceAddress = "10.77.0.2";

// False (and a reason on standard error) when namespaces are not allowed.
bool tun_link_enter_namespace();
// From a firmware thread once the stack is up: the device's interface.
bool tun_link_attach();
// From the test's own thread, once the kernel runs: makes the TUN device
// and starts its reader. False when the device cannot be made.
bool tun_link_start();
// Stops the reader; the lwIP interface stays until the kernel goes.
void tun_link_stop();
