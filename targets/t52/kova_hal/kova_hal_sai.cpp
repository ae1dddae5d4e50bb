/*
 * Plays one caller-owned sample buffer in a loop through SAI1 block A, fed by a GPDMA channel, and
 * reports each half through a callback. The record kova_hal_sai is shared by the setup calls, the
 * DMA interrupt and the DMA hardware, which rereads the buffer address from it. Initialise first,
 * then set a buffer, then start; a start without a buffer crashes. Starting goes from amplifier to
 * channel to block, and stopping goes from block to channel to amplifier.
 */
#include "kova_hal/kova_hal_sai.h"

#include "drivers/ns4168/ns4168.h"
#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_bus.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_clock.h"
#include "kova_hal/kova_hal_dma.h"
#include "kova_hal/kova_hal_gpio.h"
#include "kova_hal/kova_hal_interrupt.h"
#include "kova_hal/kova_hal_resources.h"

#define TAG "KovaHalSAI"

KovaHalSai kova_hal_sai;

namespace {

constexpr uint32_t kTargetHz = 44'100;
constexpr uint32_t kMaxMckdiv = 63;
constexpr uint32_t kSai1SelPll1P = 2;
constexpr uint32_t kDataSize16 = 4;
constexpr uint32_t kFrameBits = 32;
constexpr uint32_t kSyncActiveBits = 16;
constexpr uint32_t kSlots = 2;
constexpr uint32_t kCyclesPerPoll = 7'000;
constexpr uint32_t kPollFactor = 4;

HostPeripheral* sai() { return &host_chip_sai1; }
HostPeripheral* channel() { return host_chip_gpdma1_channel(static_cast<uint8_t>(kova_hal_sai.dma_channel)); }

// A number of register reads, not a time, so it also works with interrupts masked, as in start and
// stop. A 160 MHz core gives 160,000,000 / 7,000 = 22,857, times 4 = 91,428 reads.
uint32_t poll_budget() { return kova_hal_clock_core_hz / kCyclesPerPoll * kPollFactor; }

// Polls `reg` until (value & mask) == want, within the budget.
bool poll(HostPeripheral* regs, uint32_t reg, uint32_t mask, uint32_t want) {
  for (uint32_t n = poll_budget(); n > 0; --n) {
    if ((host_chip_read(regs, reg) & mask) == want) return true;
  }
  return false;
}

bool kova_hal_sai_enable() {
  host_chip_set_bits(sai(), HostSaiAcr1, kSaiAcr1SaiEn);
  return poll(sai(), HostSaiAcr1, kSaiAcr1SaiEn, kSaiAcr1SaiEn);
}

bool kova_hal_sai_disable() {
  host_chip_clear_bits(sai(), HostSaiAcr1, kSaiAcr1SaiEn);
  // The enable bit reads as set until the frame in progress has ended, hence the poll.
  return poll(sai(), HostSaiAcr1, kSaiAcr1SaiEn, 0);
}

bool kova_hal_sai_stop_dma() {
  HostPeripheral* c = channel();
  // An idle channel needs no suspend, so stopping without a start succeeds here.
  if (host_chip_read(c, HostDmaCsr) & kDmaCsrIdleF) return true;
  // A running channel must be suspended before it is reset; the wait confirms that its current
  // transfer has finished.
  host_chip_set_bits(c, HostDmaCcr, kDmaCcrSusp);
  if (!poll(c, HostDmaCsr, kDmaCsrSuspF, kDmaCsrSuspF)) return false;
  host_chip_set_bits(c, HostDmaCcr, kDmaCcrReset);
  return true;
}

void kova_hal_sai_isr(void*) {
  HostPeripheral* c = channel();
  const uint32_t flags = host_chip_read(c, HostDmaCsr);
  const KovaHalSaiCallback callback = kova_hal_sai.callback;
  if (flags & kDmaCsrTcF) {
    // Cleared before the callback, so that an event raised while the callback runs stays pending.
    // With both events pending the callback runs twice, transfer complete first. Flags are cleared
    // even when no callback is set.
    host_chip_write(c, HostDmaCfcr, kDmaCsrTcF);
    if (callback != nullptr) callback(KovaHalSaiEventTransferComplete, kova_hal_sai.callback_context);
  }
  if (flags & kDmaCsrHtF) {
    host_chip_write(c, HostDmaCfcr, kDmaCsrHtF);
    if (callback != nullptr) callback(KovaHalSaiEventHalfTransfer, kova_hal_sai.callback_context);
  }
  struct Fatal {
    uint32_t flag;
    const char* text;
  };
  static constexpr Fatal kFatal[] = {
      {kDmaCsrToF, "SAI DMA trigger overrun"},
      {kDmaCsrUseF, "SAI DMA user setting error Hi"},
      {kDmaCsrUleF, "SAI DMA user setting error Lo"},
      {kDmaCsrDteF, "SAI DMA data transfer error"},
  };
  for (const Fatal& f : kFatal) {
    if (flags & f.flag) {
      host_chip_write(c, HostDmaCfcr, f.flag);
      kova_crash(f.text);
    }
  }
}

void dma_setup() {
  uint8_t number = 0;
  kova_check(kova_hal_dma_allocate_gpdma_channel(&number));
  kova_hal_sai.dma_channel = number;
  // The interrupt enables stay in this register for later: dma_start reads it back and adds to it.
  host_chip_write(channel(), HostDmaCcr,
                  kDmaCcrTcIe | kDmaCcrHtIe | kDmaCcrDteIe | kDmaCcrUleIe | kDmaCcrUseIe | kDmaCcrToIe);
  kova_hal_interrupt_set_isr_ex(static_cast<KovaHalInterruptId>(kova_hal_dma_get_gpdma_interrupt_id(number)),
                                KovaHalInterruptPriorityNormal, kova_hal_sai_isr, nullptr);
}

void dma_start() {
  kova_check(kova_hal_sai.dma_data_ptr != 0 && kova_hal_sai.dma_data_size != 0);
  HostPeripheral* c = channel();
  // The channel's registers must be written while it is idle, with the enable bit last.
  kova_check(host_chip_read(c, HostDmaCsr) & kDmaCsrIdleF);
  constexpr uint32_t kHalfWord = 1;
  constexpr uint32_t kHighPriority = 3;
  host_chip_write(c, HostDmaCtr1,
                  kHalfWord << kDmaCtr1SdwLog2Shift | kDmaCtr1Sinc | kHalfWord << kDmaCtr1DdwLog2Shift | kDmaCtr1Sap);
  host_chip_write(c, HostDmaCtr2, kHostDmaRequestSai1A | kDmaCtr2Dreq);
  // A count of bytes, not samples. The hardware field is 16 bits wide, so a buffer holds at most
  // 32,767 samples.
  host_chip_write(c, HostDmaCbr1, kova_hal_sai.dma_data_size);
  host_chip_write_address(c, HostDmaCsar, reinterpret_cast<const void*>(kova_hal_sai.dma_data_ptr));
  host_chip_write_address(c, HostDmaCdar, host_chip_register_address(sai(), HostSaiAdr));
  // The list's base and offset: the record's own two words.
  const auto entry = reinterpret_cast<uintptr_t>(&kova_hal_sai.dma_data_ptr);
  // The entry's address is split into its upper part here and its low 16 bits below: 0x20001234
  // gives base 0x20000000 and offset 0x1234.
  host_chip_write_address(c, HostDmaClbar, reinterpret_cast<const void*>(entry & ~uintptr_t{0xFFFF}));
  // Asks for the source address alone at the end of each pass. The channel restores the byte count
  // itself, so a pointer changed during playback would be paired with the old length.
  host_chip_write(c, HostDmaCllr, kDmaCllrUsa | (static_cast<uint32_t>(entry) & kDmaCllrLaMask));
  // Suspend and reset must be dropped, or the channel would not run; the interrupt enables from
  // dma_setup are kept.
  const uint32_t ccr = host_chip_read(c, HostDmaCcr) & ~(kDmaCcrSusp | kDmaCcrReset);
  host_chip_write(c, HostDmaCcr, ccr | kHighPriority << kDmaCcrPrioShift | kDmaCcrLap | kDmaCcrEn);
}

}  // namespace

uint32_t kova_hal_sai_mckdiv(uint32_t kernel_hz) {
  // At 160 MHz, 1,600,000,000 / 11,289,600 gives t = 141, so the divider is 14. A t of 149 would
  // give 15. The 64-bit product cannot overflow for a 32-bit clock.
  const uint64_t t = uint64_t{10} * kernel_hz / (uint64_t{256} * kTargetHz);
  uint64_t mckdiv = t / 10 + (t % 10 == 9 ? 1 : 0);
  kova_check(mckdiv <= kMaxMckdiv);
  return static_cast<uint32_t>(mckdiv);
}

bool kova_hal_sai_init(void) {
  host_chip_modify(&host_chip_rcc, HostRccCcipr2, 7u << kRccCcipr2Sai1SelShift,
                   kSai1SelPll1P << kRccCcipr2Sai1SelShift);
  kova_hal_bus_enable(KovaHalBusSAI1);
  for (const GpioPin* pin : {&gpio_i2s_sck, &gpio_i2s_fs, &gpio_i2s_sd}) {
    kova_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, GpioAltFn13SAI1);
  }
  kova_hal_sai.ns4168 = ns4168_alloc(&gpio_audio_en);
  ns4168_init(kova_hal_sai.ns4168);
  // The block's configuration registers may be written only while it is disabled, so a failure
  // ends the setup here.
  if (!kova_hal_sai_disable()) {
    KOVA_LOG_E(TAG, "kova_hal_sai_disable failed");
    return false;
  }
  host_chip_write(sai(), HostSaiGcr, 0);
  const uint32_t f = kova_hal_clock_get_freq(KovaHalClockHwSAI1);
  const uint32_t mckdiv = kova_hal_sai_mckdiv(f);
  // 160 MHz / (256 x 14) is 44,642 Hz, about 1.23 % above the target, and the log shows the
  // difference.
  const uint32_t real_hz = f / (256 * mckdiv);
  KOVA_LOG_I(TAG, "mckdiv: %lu, real_freq: %lu", static_cast<unsigned long>(mckdiv),
             static_cast<unsigned long>(real_hz));
  KOVA_LOG_I(TAG, "error: %.2f%%", (static_cast<double>(real_hz) - kTargetHz) * 100.0 / kTargetHz);
  // Master transmitter, free protocol, 16-bit mono, strobed on CKSTR 1, no
  // master clock out; 32-bit frames of two 16-bit slots, sync active low for
  // 16 bits, one bit early, marking the channel side; FIFO threshold empty.
  host_chip_write(sai(), HostSaiAcr1,
                  kDataSize16 << kSaiAcr1DsShift | kSaiAcr1Ckstr | kSaiAcr1Mono | mckdiv << kSaiAcr1MckDivShift);
  host_chip_write(sai(), HostSaiAcr2, 0);
  host_chip_write(sai(), HostSaiAfrcr,
                  (kFrameBits - 1) << kSaiAfrcrFrlShift | (kSyncActiveBits - 1) << kSaiAfrcrFsallShift |
                      kSaiAfrcrFsdef | kSaiAfrcrFsoff);
  // Both slots are enabled; in mono mode the hardware repeats the one sample in the second slot,
  // so a frame uses one sample.
  host_chip_write(sai(), HostSaiAslotr, (kSlots - 1) << kSaiAslotrNbslotShift | 0x3u << kSaiAslotrSlotenShift);
  dma_setup();
  host_chip_set_bits(sai(), HostSaiAcr1, kSaiAcr1DmaEn);
  KOVA_LOG_I(TAG, "kova_hal_sai_init done");
  return true;
}

void kova_hal_sai_set_buffer(int16_t* buffer, size_t buffer_depth) {
  kova_check(buffer != nullptr && buffer_depth != 0);
  kova_hal_sai.dma_data_ptr = reinterpret_cast<uintptr_t>(buffer);
  // 1,024 samples make 2,048 bytes, and the half-transfer event then comes after 512 samples.
  kova_hal_sai.dma_data_size = static_cast<uint32_t>(buffer_depth * sizeof(int16_t));
}

void kova_hal_sai_set_callback(KovaHalSaiCallback callback, void* context) {
  // The interrupt must not see a new callback with the previous context.
  KOVA_CRITICAL_ENTER();
  kova_hal_sai.callback = callback;
  kova_hal_sai.callback_context = context;
  KOVA_CRITICAL_EXIT();
}

void kova_hal_sai_start(void) {
  // Stays outside the critical section because it sleeps.
  ns4168_power_on(kova_hal_sai.ns4168, Ns4168Hpf_65Hz);
  KOVA_CRITICAL_ENTER();
  // The channel runs before the block, so that samples are waiting when the block begins to clock
  // frames.
  dma_start();
  kova_check(kova_hal_sai_enable());
  KOVA_CRITICAL_EXIT();
}

void kova_hal_sai_stop(void) {
  KOVA_CRITICAL_ENTER();
  // Stopping the block first lets it finish its frame while the channel still feeds it. The next
  // start plays from the beginning of the buffer, because dma_start writes the address again.
  kova_check(kova_hal_sai_disable());
  kova_check(kova_hal_sai_stop_dma());
  // What the channel moved into the FIFO after the block stopped must not
  // be the first sound of the next start.
  host_chip_set_bits(sai(), HostSaiAcr2, kSaiAcr2FFlush);
  KOVA_CRITICAL_EXIT();
  ns4168_power_off(kova_hal_sai.ns4168);
}
