/*
 * Hands out GPDMA1 channels from one table of flags, searched downwards under a critical section,
 * so two threads cannot get the same channel. A channel is stopped and wiped both when it is
 * handed out and when it is freed, so a new owner inherits neither settings nor flags. The bus
 * clocks must be enabled before channel registers are touched.
 */
#include "kova_hal/kova_hal_dma.h"

#include <initializer_list>

#include "kova/core/check.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_interrupt.h"
#include "soc/host_chip.h"

namespace {

// Static storage starts zeroed, so each channel begins as free.
KovaHalGpdmaChannel kova_hal_gpdma_channel[kKovaHalGpdmaChannels];
// Channels 12 to 15 are kept out of the allocator.
constexpr uint8_t kHighestHandedOut = 11;

// The vendor's channel de-initialisation: stop it, then every setting and
// flag back to the power-on state.
void channel_deinit(uint8_t channel) {
  HostPeripheral* regs = host_chip_gpdma1_channel(channel);
  kova_hal_dma_gpdma_channel_stop(channel);
  for (uint32_t reg : {HostDmaCtr1, HostDmaCtr2, HostDmaCbr1, HostDmaCllr, HostDmaCsar, HostDmaCdar}) {
    host_chip_write(regs, reg, 0);
  }
  host_chip_write(regs, HostDmaCcr, 0);
  // The flag-clear register takes a 1 for each flag to drop; it comes last, after the stop above
  // may have raised the suspend flag.
  host_chip_write(regs, HostDmaCfcr, kDmaCsrAllFlags);
}

}  // namespace

void kova_hal_dma_init_early(void) {
  kova_hal_bus_enable(KovaHalBusGPDMA1);
  kova_hal_bus_enable(KovaHalBusLPDMA1);
}

void kova_hal_dma_deinit_early(void) {
  kova_hal_bus_disable(KovaHalBusGPDMA1);
  kova_hal_bus_disable(KovaHalBusLPDMA1);
}

void kova_hal_dma_gpdma_channel_stop(uint8_t channel) {
  HostPeripheral* regs = host_chip_gpdma1_channel(channel);
  // Only an enabled channel is suspended and waited for; an idle one goes straight to the reset.
  if (host_chip_read(regs, HostDmaCcr) & kDmaCcrEn) {
    host_chip_set_bits(regs, HostDmaCcr, kDmaCcrSusp);
    while (!(host_chip_read(regs, HostDmaCsr) & kDmaCsrSuspF)) {
    }
  }
  host_chip_set_bits(regs, HostDmaCcr, kDmaCcrReset);
}

bool kova_hal_dma_allocate_gpdma_channel(uint8_t* channel) {
  kova_check(channel != nullptr);
  bool found = false;
  KOVA_CRITICAL_ENTER();
  // With 11 and 10 taken, the search ends at 9. When nothing is free, *channel is left unwritten,
  // so callers must test the result.
  for (int c = kHighestHandedOut; c >= 0 && !found; --c) {
    KovaHalGpdmaChannel& entry = kova_hal_gpdma_channel[c];
    if (entry.allocated) {
      continue;
    }
    entry.allocated = true;
    // Relies on the channel interrupt ids being consecutive: channel 9 gets the id of channel 0
    // plus 9.
    entry.interrupt_id = KovaHalInterruptIdGPDMA1Channel0 + static_cast<uint32_t>(c);
    kova_hal_interrupt_set_isr(static_cast<KovaHalInterruptId>(entry.interrupt_id), nullptr, nullptr);
    channel_deinit(static_cast<uint8_t>(c));
    *channel = static_cast<uint8_t>(c);
    found = true;
  }
  KOVA_CRITICAL_EXIT();
  return found;
}

void kova_hal_dma_free_gpdma_channel(uint8_t channel) {
  // Freeing is unchecked, but never outside the table, and never of another
  // id's handler: the id is the channel's own even if it was never handed out.
  kova_check(channel < kKovaHalGpdmaChannels);
  KOVA_CRITICAL_ENTER();
  // The entry is marked free before the teardown, which is sound only because the critical section
  // keeps an allocation from slipping in between.
  kova_hal_gpdma_channel[channel].allocated = false;
  channel_deinit(channel);
  kova_hal_interrupt_set_isr(static_cast<KovaHalInterruptId>(KovaHalInterruptIdGPDMA1Channel0 + channel), nullptr,
                             nullptr);
  KOVA_CRITICAL_EXIT();
}

uint32_t kova_hal_dma_get_gpdma_interrupt_id(uint8_t channel) {
  if (channel >= kKovaHalGpdmaChannels) {
    kova_crash("Invalid GPDMA channel");
  }
  if (!kova_hal_gpdma_channel[channel].allocated) {
    kova_crash("GPDMA channel is not allocated");
  }
  return kova_hal_gpdma_channel[channel].interrupt_id;
}
