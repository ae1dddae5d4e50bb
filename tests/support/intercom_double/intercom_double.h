// A stand-in for the co-processor link in unit tests of the link's users
// (input, console bridge): it offers the link's channel calls, keeps what
// each channel sent, and lets the test play the co-processor by delivering
// frames to a channel's receive callback. Whole-firmware tests use the real
// link and the simulated co-processor instead.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "intercom/intercom.h"

// Creates the record "intercom" (call in a firmware thread or before the
// users start). Every channel counts as opened by the peer.
void intercom_double_create();
// Runs the channel's receive callback with one frame's data, in the calling
// thread (a test thread standing in for the link's receive thread).
void intercom_double_deliver(IntercomChannelId channel, const void* data, size_t size);
// True once a user opened the channel.
bool intercom_double_is_open(IntercomChannelId channel);
// Every frame sent on the channel so far, one entry per intercom_tx chunk.
std::vector<std::vector<uint8_t>> intercom_double_sent(IntercomChannelId channel);
// Called in the sender's thread for each chunk sent (after it is recorded):
// lets a test answer as the peer would. Null removes it.
void intercom_double_set_tx_hook(std::function<void(IntercomChannelId, const uint8_t*, size_t)> hook);
// Makes intercom_tx on the channel hand over nothing (a stalled link).
void intercom_double_set_stalled(IntercomChannelId channel, bool stalled);
