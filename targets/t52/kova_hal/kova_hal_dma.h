// The DMA channel allocator: GPDMA1 channels handed out to the modules that
// set up transfers, and given back when they tear down.
#pragma once

#include <cstdint>

typedef struct {
  bool allocated;
  uint32_t interrupt_id;  // the channel's KovaHalInterruptId
} KovaHalGpdmaChannel;
typedef KovaHalGpdmaChannel KovaHalLpdmaChannel;

// One entry of a channel's linked list as this chip's lists use it: the
// next block's source, the only register the list updates.
typedef struct {
  uintptr_t source;
} KovaHalDmaListNode;

constexpr uint8_t kKovaHalGpdmaChannels = 16;

// Clocks GPDMA1 and LPDMA1 (LPDMA1 has no allocator).
void kova_hal_dma_init_early(void);
void kova_hal_dma_deinit_early(void);
// The highest free channel below 12, with its interrupt handler removed and
// the channel in its power-on state; false when none is free. Any thread.
bool kova_hal_dma_allocate_gpdma_channel(uint8_t* channel);
void kova_hal_dma_free_gpdma_channel(uint8_t channel);
uint32_t kova_hal_dma_get_gpdma_interrupt_id(uint8_t channel);
// Ends the channel's block (suspend, then reset); its settings stay.
void kova_hal_dma_gpdma_channel_stop(uint8_t channel);
