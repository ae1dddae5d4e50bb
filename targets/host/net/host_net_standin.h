// The forwarded ports of a device that is not on the network. Slirp's
// forwards would take a client's connection and then wait for a device that
// cannot answer, so a browser spins and nc hangs. While the device is off
// the air this computer's side holds the ports instead and answers each
// client at once: an HTTP client (the device's port 80) gets a 503 page
// with the note, any other one line with it; then the connection closes.
// Once the device joins, the access point closes these listeners and hands
// the same ports to slirp (host_net_ap.cpp); when it leaves, they come back.
//
// How it works. One host thread polls the listeners and the connections
// being answered; it only reads and writes its own sockets, never the
// model, the kernel's clock or firmware state, so it changes nothing in a
// run's device time. A client's request is read before the answer goes
// (closing over unread bytes would reset the connection and lose the
// answer), and the socket is drained after it, each for a few seconds at
// most.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/host_net_ap.h"

// The most of an HTTP client's request head that is waited for.
constexpr size_t kHostNetStandinHeadMax = 16 * 1024;

// Binds each forward's host port on 127.0.0.1 and starts answering;
// returns the ones it could not bind, as "127.0.0.1:8080". A start follows
// a stop (or nothing).
std::vector<std::string> host_net_standin_start(const std::vector<HostNetApForward>& forwards, const std::string& note);
// Closes the listeners and the connections still open, and ends the thread.
void host_net_standin_stop();
// Adds the bytes an HTTP client has sent to its request head so far: true
// once the head is in (an empty line, CR LF or LF alone, has ended it) or
// longer than kHostNetStandinHeadMax, when the answer goes.
bool host_net_standin_head_take(std::string& head, std::string_view bytes);
