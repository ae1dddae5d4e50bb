// A minimal Kermit sender for one file: driven from outside, it answers each
// acknowledgement fed to it with the next packet. One fixed file name, long
// data packets, type-1 checks, no windows, no retries: a NAK or any protocol
// error ends the transfer as failed.
#pragma once

#include <cstddef>
#include <cstdint>

struct kermit_io_t {
  // Reads the next chunk of the file; 0 at its end.
  size_t (*src_file_read)(void* context, uint8_t* buffer, size_t length);
  // Sends bytes to the peer; returns how many were sent.
  size_t (*comms_send)(void* context, const uint8_t* data, size_t length);
};

typedef struct kermit_t kermit_t;

kermit_t* kermit_alloc(const kermit_io_t* io, void* context);
void kermit_free(kermit_t* kermit);
void kermit_reset_state(kermit_t* kermit);
// Starts the transfer with the Send-Init packet; only from a reset state.
void kermit_start(kermit_t* kermit, uint8_t timeout);
// Feeds bytes from the peer; false at the first byte that fails the transfer.
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length);
// True until the peer acknowledged the end of the transfer.
bool kermit_is_active(const kermit_t* kermit);
