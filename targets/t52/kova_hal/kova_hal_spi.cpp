/*
 * Drives SPI transfers through two levels of callbacks: the bus callback handles locking and
 * clocking, the handle callback handles pins and controller set-up. Acquire runs lock, bus
 * activation and handle activation in that order, and release undoes them in reverse. Between the
 * two, `current_handle` names the holder, and transmission insists on it. Waits are polled against
 * a deadline and end in an error or a plain return, not a hang.
 */
#include "kova_hal/kova_hal_spi.h"

#include "kova/core/check.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_cortex.h"
#include "soc/host_soc_spi.h"

// The public presets spell out the controller's bits.
static_assert(kKovaHalSpiModeMaster == kSpiCfg2Master);
static_assert(kKovaHalSpiDirSimplexTx == 1u << kSpiCfg2CommShift);
// The only direction value that spans two registers: the COMM bits go to CFG2 and the direction
// bit to CR1, so set_config masks it twice.
static_assert(kKovaHalSpiDirHalfDuplexTx == (3u << kSpiCfg2CommShift | kSpiCr1HdDir));
static_assert(kKovaHalSpiPolarityHigh == kSpiCfg2Cpol && kKovaHalSpiPhase2Edge == kSpiCfg2Cpha);
static_assert(kKovaHalSpiNssSoft == kSpiCfg2Ssm && kKovaHalSpiNssHardOutput == kSpiCfg2Ssoe);
static_assert(kKovaHalSpiLsbFirst == kSpiCfg2LsbFrst && kKovaHalSpiCrcOn == kSpiCfg1CrcEn);

void kova_hal_spi_bus_init(KovaHalSpiBus* bus) {
  kova_check(bus != nullptr);
  bus->callback(bus, KovaHalSpiBusEventInit);
}

void kova_hal_spi_bus_deinit(KovaHalSpiBus* bus) {
  kova_check(bus != nullptr);
  bus->callback(bus, KovaHalSpiBusEventDeinit);
}

void kova_hal_spi_bus_handle_init(KovaHalSpiBusHandle* handle) {
  kova_check(handle != nullptr);
  handle->callback(handle, KovaHalSpiBusHandleEventInit);
}

void kova_hal_spi_bus_handle_deinit(KovaHalSpiBusHandle* handle) {
  kova_check(handle != nullptr);
  handle->callback(handle, KovaHalSpiBusHandleEventDeinit);
}

void kova_hal_spi_bus_set_config(KovaHalSpiBusHandle* handle, const KovaHalSpiBusCfg* cfg) {
  HostPeripheral* spi = handle->bus->spi->regs;
  // The configuration registers are meant to be written with the controller disabled, so a preset
  // for a running controller is dropped without an error.
  if (host_chip_read(spi, HostSpiCr1) & kSpiCr1Spe) return;
  host_chip_modify(spi, HostSpiCfg1, kSpiCfg1MbrMask | kSpiCfg1CrcEn | kSpiCfg1DsizeMask,
                   cfg->baud_prescaller | cfg->crc_mode | cfg->data_width);
  // Done before CFG2 makes the controller a master: a master with software select that sees its
  // internal select active raises a mode fault. With active-low polarity a master therefore needs
  // SSI set.
  if (cfg->nss_mode == kKovaHalSpiNssSoft) {
    bool active_high = (host_chip_read(spi, HostSpiCfg2) & kSpiCfg2SsIop) != 0;
    bool master = cfg->mode == kKovaHalSpiModeMaster;
    // The internal select reads "not selected" for a master, "selected" for
    // a slave.
    if ((master && !active_high) || (!master && active_high)) {
      host_chip_set_bits(spi, HostSpiCr1, kSpiCr1Ssi);
    } else {
      host_chip_clear_bits(spi, HostSpiCr1, kSpiCr1Ssi);
    }
  }
  // Mode and CRC enable both use bit 22, but of different registers, so `mode` belongs in this
  // write and `crc_mode` in the one to CFG1.
  host_chip_modify(
      spi, HostSpiCfg2,
      kSpiCfg2Ssm | kSpiCfg2Ssoe | kSpiCfg2Cpol | kSpiCfg2Cpha | kSpiCfg2LsbFrst | kSpiCfg2Master | kSpiCfg2CommMask,
      cfg->nss_mode | cfg->clk_polarity | cfg->clk_phase | cfg->bit_order | cfg->mode |
          (cfg->transfer_dir & kSpiCfg2CommMask));
  host_chip_modify(spi, HostSpiCr1, kSpiCr1HdDir, cfg->transfer_dir & kSpiCr1HdDir);
  if (cfg->crc_mode == kKovaHalSpiCrcOn) host_chip_write(spi, HostSpiCrcpoly, cfg->crc_poly);
}

void kova_hal_spi_acquire(KovaHalSpiBusHandle* handle) {
  kova_check(handle != nullptr);
  KovaHalSpiBus* bus = handle->bus;
  bus->callback(bus, KovaHalSpiBusEventLock);
  // The bus is clocked before the handle callback runs, because that callback writes controller
  // registers.
  bus->callback(bus, KovaHalSpiBusEventActivate);
  kova_check(bus->current_handle == nullptr);
  bus->current_handle = handle;
  handle->callback(handle, KovaHalSpiBusHandleEventActivate);
}

void kova_hal_spi_release(KovaHalSpiBusHandle* handle) {
  kova_check(handle != nullptr);
  KovaHalSpiBus* bus = handle->bus;
  // Catches a release by a handle that does not hold the bus, before any pin or register is
  // touched.
  kova_check(bus->current_handle == handle);
  handle->callback(handle, KovaHalSpiBusHandleEventDeactivate);
  bus->current_handle = nullptr;
  // The clock goes off only after the handle has used the registers for the last time, and the
  // lock opens last, so the next holder starts from an idle bus.
  bus->callback(bus, KovaHalSpiBusEventDeactivate);
  bus->callback(bus, KovaHalSpiBusEventUnlock);
}

namespace {

// A zero time-out still gets a bound: a controller that stopped (disabled,
// unclocked, mode fault) must end in an error, not a hang.
constexpr uint32_t kDefaultTimeoutMs = 1000;

KovaHalCortexTimer deadline(uint32_t timeout_ms) {
  if (timeout_ms == 0) timeout_ms = kDefaultTimeoutMs;
  // Keeps the conversion to microseconds within 32 bits: the longest accepted time-out is
  // 4,294,967 ms, about 71 minutes.
  kova_check(timeout_ms <= UINT32_MAX / 1000);
  return kova_hal_cortex_timer_get(timeout_ms * 1000);
}

bool wait_status(HostPeripheral* spi, uint32_t flag, KovaHalCortexTimer timer) {
  // The flag is tested before the clock, so a flag that is already set succeeds even with the
  // deadline past.
  while (!(host_chip_read(spi, HostSpiSr) & flag)) {
    if (kova_hal_cortex_timer_is_expired(timer)) return false;
  }
  return true;
}

}  // namespace

void kova_hal_spi_bus_end_txrx(KovaHalSpiBusHandle* handle) {
  // The result is dropped: a caller cannot tell completion from a time-out here.
  wait_status(handle->bus->spi->regs, kSpiSrTxc, deadline(0));
}

bool kova_hal_spi_bus_tx(KovaHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout) {
  kova_check(handle != nullptr);
  kova_check(handle->bus->current_handle == handle);
  kova_check(buffer != nullptr);
  kova_check(size > 0);
  HostPeripheral* spi = handle->bus->spi->regs;
  // One timer covers both feeding the FIFO and the final wait. With a time-out of 10 ms, 8 ms
  // spent on the bytes leaves 2 ms for completion.
  KovaHalCortexTimer timer = deadline(timeout);
  // Each byte as soon as TXP shows, the deadline checked between polls.
  const HostCycleDeadline until{timer.start, timer.value};
  if (host_chip_write_polled(spi, HostSpiSr, kSpiSrTxp, HostSpiTxdr, buffer, size, until) < size) return false;
  // TXP only says the FIFO has room; TXC says the last bit is out, so a release after success does
  // not cut off a byte.
  bool done = wait_status(spi, kSpiSrTxc, timer);
  // Nothing here reads received data, so a preset that also receives can overrun; the flag is
  // cleared for the next transfer.
  host_chip_write(spi, HostSpiIfcr, kSpiIfcrOvrc);
  return done;
}
