// The SAI audio output: a mono stream of 16-bit samples on SAI1 block A to
// the NS4168 amplifier, at the 160 MHz PLL1 P clock / (256 x 14), 44,642
// frames a second.
//
// How it works. One circular buffer, owned by the caller, is played over
// and over by a GPDMA channel: the buffer's address and length, two words of
// the module's record, are also the channel's one linked-list entry, so at
// the end of each pass the channel reloads the buffer's start by itself and
// needs no processor between passes. The channel's half-transfer and
// transfer-complete interrupts call the callback when the first or the
// second half has been played, so the caller refills the half that just
// left while the other plays.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct NS4168 NS4168;

typedef enum : uint8_t {
  KovaHalSaiEventHalfTransfer = 0,      // the first half has been played
  KovaHalSaiEventTransferComplete = 1,  // the second half has been played
} KovaHalSaiEvent;

// In the DMA interrupt.
typedef void (*KovaHalSaiCallback)(KovaHalSaiEvent event, void* context);

typedef struct {
  KovaHalSaiCallback callback;
  void* callback_context;
  uint32_t dma_channel;
  // The channel's linked-list entry: the buffer's address (a host pointer
  // wide here, 32 bits on the device), then its length in bytes.
  uintptr_t dma_data_ptr;
  uint32_t dma_data_size;
  NS4168* ns4168;
} KovaHalSai;

extern KovaHalSai kova_hal_sai;

// Right after kova_hal_init; false (after an Error line) when the block cannot be
// disabled.
bool kova_hal_sai_init(void);
// `buffer_depth` counts samples; NULL or 0 is a programming error. Only
// while stopped.
void kova_hal_sai_set_buffer(int16_t* buffer, size_t buffer_depth);
void kova_hal_sai_set_callback(KovaHalSaiCallback callback, void* context);
// Amplifier on (65 Hz high-pass), then the channel and the block; threads
// only (the amplifier's start sleeps).
void kova_hal_sai_start(void);
// Block and channel off, then the amplifier.
void kova_hal_sai_stop(void);

// The divider for a kernel clock: t = 10 f / (256 x 44,100), t / 10,
// rounded up when t's last digit is 9 (14 at 160 MHz).
uint32_t kova_hal_sai_mckdiv(uint32_t kernel_hz);
