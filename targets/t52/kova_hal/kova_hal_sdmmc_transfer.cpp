// Block transfers: one multi-block command a run with the controller's DMA,
// one block a run through a bounce buffer for unaligned buffers.
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_cortex.h"
#include "kova_hal/kova_hal_interrupt.h"
#include "kova_hal/kova_hal_sdmmc_i.h"

#define TAG "KovaHalSDMMC"

namespace {

// start_run() stores these in the context's `state`, so the interrupt handler can tell a run under
// way from a late interrupt.
constexpr uint32_t kStateActive = 1u << 0;
constexpr uint32_t kStateMultiple = 1u << 1;
constexpr uint32_t kStateSingle = 1u << 2;
constexpr uint32_t kBlockSize = 512;
// DLENR holds 25 bits: a longer run would wrap its length.
constexpr uint32_t kMaxRunBlocks = 0x01FFFFFFu / kBlockSize;

// Shared by the thread in transfer() and the interrupt handler, which is why `state`, `error` and
// `event_flags` are volatile. There is one instance and no lock around it, so two transfers must
// not overlap.
typedef struct {
  const uint8_t* rx_buffer;
  uint32_t rx_size;
  const uint8_t* tx_buffer;
  uint32_t tx_size;
  volatile uint32_t state;
  volatile uint32_t error;
  KovaEventFlag* event;
  volatile uint32_t event_flags;
} SdMmcDmaContext;

SdMmcDmaContext sdmmc_dma_context;

void mask_data_interrupts() {
  host_chip_clear_bits(SDMMC1, HostSdmmcMaskr,
                       kSdmmcDcrcFail | kSdmmcDtimeout | kSdmmcTxUnderr | kSdmmcRxOverr | kSdmmcDataEnd);
}

void clear_data_flags() { host_chip_write(SDMMC1, HostSdmmcIcr, kSdmmcDataFlags | kSdmmcDabort); }

// Ends a run in one of two ways. Data end sets the End event; a data error is translated to
// KovaHalSdError bits, the card is stopped and the Error event set. Both ways mask the data
// interrupts, so start_run() has to unmask them for each run.
void sdmmc_irq_handler(void* context) {
  SdMmcDmaContext* c = static_cast<SdMmcDmaContext*>(context);
  uint32_t sta = host_chip_read(SDMMC1, HostSdmmcStar);
  if (sta & kSdmmcDataEnd) {
    host_chip_write(SDMMC1, HostSdmmcIcr, kSdmmcDataEnd);
    mask_data_interrupts();
    host_chip_clear_bits(SDMMC1, HostSdmmcCmdr, kSdmmcCmdrCmdTrans);
    // Once transfer() has given up and set `state` to 0, a late data end gets no further than the
    // acknowledgement above and leaves no event for the next run.
    if (c->state & kStateActive) {
      host_chip_write(SDMMC1, HostSdmmcDlenr, 0);
      host_chip_write(SDMMC1, HostSdmmcDctrl, 0);
      host_chip_write(SDMMC1, HostSdmmcIdmactrlr, 0);
      // A single block ends by itself; a multi-block command goes on until the card is told to
      // stop.
      if (c->state & kStateMultiple) {
        uint32_t error = sdmmc_cmd_stop_transfer();
        if (error != KovaHalSdErrorNone) {
          c->error = c->error | error;
          kova_hal_sdmmc_event_set(kKovaHalSdmmcEventError);
        }
      }
      clear_data_flags();
      kova_hal_sdmmc_event_set(kKovaHalSdmmcEventEnd);
    }
  } else if (sta & (kSdmmcDcrcFail | kSdmmcDtimeout | kSdmmcRxOverr | kSdmmcTxUnderr)) {
    uint32_t error = 0;
    if (sta & kSdmmcDcrcFail) error |= KovaHalSdErrorDataCrcFail;
    if (sta & kSdmmcDtimeout) error |= KovaHalSdErrorDataTimeout;
    if (sta & kSdmmcRxOverr) error |= KovaHalSdErrorRxOverrun;
    if (sta & kSdmmcTxUnderr) error |= KovaHalSdErrorTxUnderrun;
    c->error = c->error | error;
    clear_data_flags();
    mask_data_interrupts();
    host_chip_clear_bits(SDMMC1, HostSdmmcCmdr, kSdmmcCmdrCmdTrans);
    host_chip_set_bits(SDMMC1, HostSdmmcDctrl, kSdmmcDctrlFifoRst);
    // The stop bit is up only around this one command, so that later ones go out as ordinary
    // commands. The abort flag is cleared afterwards, because the stop can raise it again after
    // clear_data_flags().
    host_chip_set_bits(SDMMC1, HostSdmmcCmdr, kSdmmcCmdrCmdStop);
    c->error = c->error | sdmmc_cmd_stop_transfer();
    host_chip_clear_bits(SDMMC1, HostSdmmcCmdr, kSdmmcCmdrCmdStop);
    host_chip_write(SDMMC1, HostSdmmcIcr, kSdmmcDabort);
    if ((c->state & kStateActive) && c->error != 0) {
      host_chip_write(SDMMC1, HostSdmmcIdmactrlr, 0);
      kova_hal_sdmmc_event_set(kKovaHalSdmmcEventError);
    }
  }
}

uint32_t card_address(uint32_t block) {
  // These two types are addressed in bytes, the others in blocks: block 8 becomes 4096 for the
  // first and stays 8 for the rest.
  bool bytes = sdmmc1.info.type == KovaHalSdTypeSC || sdmmc1.info.type == KovaHalSdTypeMMCLowCapacity;
  return bytes ? block * kBlockSize : block;
}

// Starts one run of `blocks` blocks; false when its command failed.
bool start_run(const uint8_t* buffer, uint32_t block, uint32_t blocks, bool write) {
  if (reinterpret_cast<uintptr_t>(buffer) % 4 != 0) {
    kova_crash(write ? "sdmmc_write_blocks_dma: data pointer is not aligned"
                     : "sdmmc_read_blocks_dma: data pointer is not aligned");
  }
  SdMmcDmaContext& c = sdmmc_dma_context;
  host_chip_write(SDMMC1, HostSdmmcDctrl, 0);
  if (write) {
    c.tx_buffer = buffer;
    c.tx_size = blocks * kBlockSize;
  } else {
    c.rx_buffer = buffer;
    c.rx_size = blocks * kBlockSize;
  }
  host_chip_write(SDMMC1, HostSdmmcDtimer, kSdmmcDataTimeoutPeriods);
  host_chip_write(SDMMC1, HostSdmmcDlenr, blocks * kBlockSize);
  // The 9 is the block size as a power of two, 2^9 = 512, and has to change together with
  // kBlockSize. The direction bit is set for data coming from the card.
  host_chip_write(SDMMC1, HostSdmmcDctrl, 9u << kSdmmcDctrlBlockSizeShift | (write ? 0 : kSdmmcDctrlDtDir));
  host_chip_write_address(SDMMC1, HostSdmmcIdmabase0r, buffer);
  host_chip_write(SDMMC1, HostSdmmcIdmactrlr, kSdmmcIdmaEn);
  uint32_t argument = card_address(block);
  uint32_t error;
  if (blocks == 1) {
    c.state = kStateActive | kStateSingle;
    error = write ? sdmmc_cmd_write_single_block(argument) : sdmmc_cmd_read_single_block(argument);
  } else {
    c.state = kStateActive | kStateMultiple;
    error = write ? sdmmc_cmd_write_multi_block(argument) : sdmmc_cmd_read_multi_block(argument);
  }
  if (error != KovaHalSdErrorNone) {
    sdmmc_clear_flags();
    if (write) {
      KOVA_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08x", (unsigned)error);
    } else {
      KOVA_LOG_E(TAG, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08x", (unsigned)error);
    }
    return false;
  }
  // Unmasked only after the command succeeded, so a failed one never reaches the handler through
  // these bits. A data end that came in meanwhile stays in the status register and interrupts now.
  host_chip_set_bits(SDMMC1, HostSdmmcMaskr,
                     kSdmmcDcrcFail | kSdmmcDtimeout | kSdmmcDataEnd | (write ? kSdmmcTxUnderr : kSdmmcRxOverr));
  return true;
}

// The longest wait the cycle counter can measure.
uint32_t wait_us(uint32_t timeout_ms) {
  // 64 bits, because the product passes 32 bits above 4294967 ms. At 250 cycles a microsecond the
  // limit is 4294967295 / 250 - 1 = 17179868, so a 20000 ms time-out is cut to about 17.2 s.
  uint64_t us = uint64_t{timeout_ms} * 1000;
  uint64_t limit = 0xFFFFFFFFu / kova_hal_cortex_instructions_per_microsecond() - 1;
  return static_cast<uint32_t>(us < limit ? us : limit);
}

// `buffer` is only read from when `write`.
bool transfer(uint8_t* buffer, bool write, uint32_t address, uint32_t count, uint32_t timeout_ms) {
  if (count == 0) return true;
  // Written so that neither side can wrap.
  uint32_t total = sdmmc1.info.logical_block_count;
  // With a total of 1000, 2 blocks from address 998 pass (998 > 998 is false) and 3 do not (998 >
  // 997).
  if (count > total || address > total - count) {
    KOVA_LOG_E(TAG, "Address out of range");
    return false;
  }
  // Flags left from earlier commands are cleared with the interrupts masked, so the handler
  // installed next does not take them for the end of this transfer.
  mask_data_interrupts();
  sdmmc_clear_flags();
  kova_hal_interrupt_set_isr(KovaHalInterruptIdSdMmc1, sdmmc_irq_handler, &sdmmc_dma_context);

  // On this function's stack, so the DMA has to be off before the function returns.
  alignas(4) uint8_t bounce[kBlockSize];
  const uint8_t* source = buffer;
  uint8_t* target = buffer;
  bool ok = true;
  while (count > 0) {
    const uint8_t* at = write ? source : target;
    bool aligned = reinterpret_cast<uintptr_t>(at) % 4 == 0;
    // 100000 aligned blocks go out as runs of 65535 and 34465. A run moves the pointer by a
    // multiple of 512, so a buffer is aligned for all its runs or for none.
    uint32_t blocks = aligned ? (count < kMaxRunBlocks ? count : kMaxRunBlocks) : 1;
    const uint8_t* run_buffer = aligned ? at : bounce;
    if (!aligned && write) std::memcpy(bounce, source, kBlockSize);

    // Before the start, not after: a short run can finish before the wait below begins, and its
    // event must survive.
    kova_hal_sdmmc_event_clear(kKovaHalSdmmcEventEnd | kKovaHalSdmmcEventError);
    sdmmc_dma_context.error = 0;
    if (!start_run(run_buffer, address, blocks, write)) {
      KOVA_LOG_E(TAG,
                 write ? "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx"
                       : "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx",
                 (unsigned long)blocks, (unsigned long)address);
      ok = false;
      break;
    }
    uint32_t result = kova_hal_sdmmc_event_wait(kKovaHalSdmmcEventEnd | kKovaHalSdmmcEventError, timeout_ms);
    sdmmc_dma_context.state = 0;
    if ((result & KovaFlagError) != 0) {  // a time-out, flag or polled
      KOVA_LOG_E(TAG, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)blocks, (unsigned long)address);
      ok = false;
      break;
    }
    // A failed stop command sets both events: the failure decides.
    if (result & kKovaHalSdmmcEventError) {
      KOVA_LOG_E(TAG, "DMA operation error 0x%08x for %lu blocks at 0x%08lx", (unsigned)sdmmc_dma_context.error,
                 (unsigned long)blocks, (unsigned long)address);
      ok = false;
      break;
    }
    if (!sdmmc_wait_for_transfer_state(wait_us(timeout_ms))) {
      KOVA_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx", (unsigned long)blocks,
                 (unsigned long)address);
    }
    // Reached only after the run succeeded: a failed unaligned read leaves the caller's block as
    // it was.
    if (!aligned && !write) std::memcpy(target, bounce, kBlockSize);
    address += blocks;
    count -= blocks;
    if (write) {
      source += uint64_t{blocks} * kBlockSize;
    } else {
      target += uint64_t{blocks} * kBlockSize;
    }
  }
  if (!ok) {
    mask_data_interrupts();
    // The DMA stops here: it must not go on writing into a buffer the
    // caller is about to reuse.
    host_chip_write(SDMMC1, HostSdmmcIdmactrlr, 0);
    host_chip_write(SDMMC1, HostSdmmcDctrl, 0);
    host_chip_write(SDMMC1, HostSdmmcDlenr, 0);
    sdmmc_clear_flags();
  }
  kova_hal_interrupt_set_isr(KovaHalInterruptIdSdMmc1, nullptr, nullptr);
  // An out-of-range request has returned earlier and leaves this as it was; only a failed run
  // clears it.
  if (!ok) sdmmc1.card_alive = false;
  return ok;
}

}  // namespace

// Has to run before the first transfer, because `event` decides how the calls below wait: on
// kernel flags, or by polling `event_flags` when it is null.
void kova_hal_sdmmc_init(bool have_rtos) {
  SdMmcDmaContext& c = sdmmc_dma_context;
  c = SdMmcDmaContext{};
  c.event = have_rtos ? kova_event_flag_alloc() : nullptr;
  sdmmc1.card_alive = false;
  KOVA_LOG_I(TAG, "Init OK");
}

void kova_hal_sdmmc_event_set(uint32_t mask) {
  SdMmcDmaContext& c = sdmmc_dma_context;
  if (c.event != nullptr) {
    kova_event_flag_set(c.event, mask);
  } else {
    // A plain read-modify-write is enough in the interrupt handler; the thread's own updates in
    // clear and wait shut interrupts out.
    c.event_flags = c.event_flags | mask;
  }
}

void kova_hal_sdmmc_event_clear(uint32_t mask) {
  SdMmcDmaContext& c = sdmmc_dma_context;
  if (c.event != nullptr) {
    kova_event_flag_clear(c.event, mask);
  } else {
    KOVA_CRITICAL_ENTER();
    c.event_flags = c.event_flags & ~mask;
    KOVA_CRITICAL_EXIT();
  }
}

uint32_t kova_hal_sdmmc_event_wait(uint32_t mask, uint32_t timeout) {
  SdMmcDmaContext& c = sdmmc_dma_context;
  if (c.event != nullptr) return kova_event_flag_wait(c.event, mask, KovaFlagWaitAny, timeout);
  KovaHalCortexTimer timer = kova_hal_cortex_timer_get(wait_us(timeout));
  for (;;) {
    // Reading and clearing in one critical section keeps a flag set in between from being lost.
    // The flags are read before the timer is asked, so an event that came by the deadline still
    // counts.
    KOVA_CRITICAL_ENTER();
    uint32_t set = c.event_flags & mask;
    c.event_flags = c.event_flags & ~set;
    KOVA_CRITICAL_EXIT();
    if (set != 0) return set;
    // Only the controller's interrupt sets the flags.
    if (kova_hal_cortex_timer_wait(timer)) return static_cast<uint32_t>(KovaStatusErrorTimeout);
  }
}

bool kova_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
  kova_check(buffer != nullptr || count == 0);
  return transfer(buffer, false, address, count, timeout_ms);
}

bool kova_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
  kova_check(buffer != nullptr || count == 0);
  return transfer(const_cast<uint8_t*>(buffer), true, address, count, timeout_ms);
}
