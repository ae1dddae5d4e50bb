/*
 * Runs blocking, polled I2C transfers for devices that share a bus. A caller acquires its handle,
 * which locks and activates the bus and then the device's own set-up, makes its transfers, and
 * releases in the reverse order. The read, write and register calls all end in one transaction
 * routine, which splits the data into chunks and answers false on a NACK, an early STOP or a
 * timeout. Using a handle that does not hold the bus crashes instead.
 */
#include "kova_hal/kova_hal_i2c.h"

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "kova_hal/kova_hal_chip_i.h"
#include "kova_hal/kova_hal_cortex.h"
#include "soc/host_soc_i2c.h"

#define TAG "KovaHalI2c"

namespace {

// The controller's byte count field is eight bits wide.
constexpr size_t kMaxChunk = 255;

uint32_t isr(HostPeripheral* i2c) { return host_chip_read(i2c, HostI2cIsr); }

// Chooses what the controller does after the last byte: send a STOP by itself, hold the bus and
// wait for another count, or hold it until software acts.
uint32_t end_bits(KovaHalI2cEnd end) {
  switch (end) {
    case KovaHalI2cEndStop: return kI2cCr2AutoEnd;
    case KovaHalI2cEndPause: return kI2cCr2Reload;
    default: return 0;  // software end
  }
}

// One transaction: chunks of at most 255 bytes, the first with the caller's
// begin signal, the last with its end signal.
bool transaction(KovaHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* rx, const uint8_t* tx,
                 size_t size, KovaHalI2cBegin begin, KovaHalI2cEnd end, uint32_t timeout) {
  kova_check(handle != nullptr && handle->bus->current_handle == handle);
  // The timeout is multiplied by 1000 for the microsecond timer; above 4294967 the product would
  // overflow 32 bits. The one timer covers all chunks, not each of them.
  kova_check(timeout <= UINT32_MAX / 1000);
  const bool read = rx != nullptr;
  HostPeripheral* i2c = handle->bus->i2c->regs;
  KovaHalCortexTimer timer = kova_hal_cortex_timer_get(timeout * 1000);

  // Only a fresh START waits for an idle bus. With a restart or resume, this caller is itself
  // keeping it busy.
  if (begin == KovaHalI2cBeginStart) {
    while (isr(i2c) & kI2cIsrBusy) {
      if (kova_hal_cortex_timer_is_expired(timer)) return false;
    }
  }

  // Tested at the end, so a size of 0 still sends the address once and reports whether it was
  // acknowledged.
  do {
    size_t chunk = size > kMaxChunk ? kMaxChunk : size;
    // For 600 bytes the chunks are 255, 255 and 90; the first two end in a pause and only the last
    // uses the caller's end signal.
    KovaHalI2cEnd chunk_end = size > kMaxChunk ? KovaHalI2cEndPause : end;
    size -= chunk;

    uint32_t cr2 = host_chip_read(i2c, HostI2cCr2);
    cr2 &= ~(kI2cCr2SaddMask | kI2cCr2Add10 | kI2cCr2NbytesMask | kI2cCr2Reload | kI2cCr2AutoEnd | kI2cCr2Start |
             kI2cCr2Stop);
    cr2 |= (address & kI2cCr2SaddMask) | (ten_bit ? kI2cCr2Add10 : 0);
    cr2 |= static_cast<uint32_t>(chunk) << kI2cCr2NbytesShift | end_bits(chunk_end);
    if (begin != KovaHalI2cBeginResume) {
      // The direction is set only with a START; a resumed chunk keeps it.
      cr2 &= ~(kI2cCr2RdWrn | kI2cCr2Head10R);
      cr2 |= kI2cCr2Start | (read ? kI2cCr2RdWrn : 0);
      if (begin == KovaHalI2cBeginRestart && read && ten_bit) cr2 |= kI2cCr2Head10R;
    }
    // Written in one go, because the START bit launches the transfer with the address, count and
    // direction beside it.
    host_chip_write(i2c, HostI2cCr2, cr2);

    while (chunk > 0) {
      uint32_t status = isr(i2c);
      // A STOP before the count is used up means the device broke off. The verdict is taken from
      // the same status as the byte flags and acted on after them, so a byte already waiting is
      // still moved.
      bool stop =
          kova_hal_cortex_timer_is_expired(timer) || ((status & kI2cIsrStopf) && !(status & (kI2cIsrTc | kI2cIsrTcr)));
      if (read && (status & kI2cIsrRxne)) {
        *rx++ = static_cast<uint8_t>(host_chip_read(i2c, HostI2cRxdr));
        --chunk;
      } else if (!read && (status & kI2cIsrTxis)) {
        host_chip_write(i2c, HostI2cTxdr, *tx++);
        --chunk;
      }
      if (stop) break;
    }

    bool ok = chunk == 0;
    if (ok) {
      // With automatic end the STOP itself marks completion; otherwise it is a transfer-complete
      // flag, TCR when a reload is due and TC when software ends.
      uint32_t wanted = chunk_end == KovaHalI2cEndStop ? kI2cIsrStopf : (kI2cIsrTc | kI2cIsrTcr);
      for (;;) {
        uint32_t status = isr(i2c);
        if (status & wanted) break;
        // A STOP in the middle is the controller's answer to a NACK.
        if ((status & kI2cIsrStopf) || kova_hal_cortex_timer_is_expired(timer)) {
          ok = false;
          break;
        }
      }
    }
    // A device that did not acknowledge its address or the last byte is a
    // failure even though the STOP that follows looks like a clean end.
    if (isr(i2c) & kI2cIsrNackf) ok = false;
    // Both flags are cleared on success and failure alike, or the next transaction would read them
    // as its own.
    host_chip_write(i2c, HostI2cIcr, kI2cIcrStopCf | kI2cIcrNackCf);
    if (!ok) return false;
    // Later chunks continue the same transfer, without a second START or address.
    begin = KovaHalI2cBeginResume;
  } while (size > 0);
  return true;
}

}  // namespace

void kova_hal_i2c_init_early(void) { kova_hal_i2c_bus_1.callback(&kova_hal_i2c_bus_1, KovaHalI2cBusEventInit); }

void kova_hal_i2c_deinit_early(void) { kova_hal_i2c_bus_1.callback(&kova_hal_i2c_bus_1, KovaHalI2cBusEventDeinit); }

void kova_hal_i2c_init(void) { KOVA_LOG_I(TAG, "Init OK"); }

void kova_hal_i2c_acquire(KovaHalI2cBusHandle* handle) {
  kova_check(handle != nullptr);
  KovaHalI2cBus* bus = handle->bus;
  // The lock event comes before the owner check, so the owner field is read and set by the thread
  // that got the bus.
  bus->callback(bus, KovaHalI2cBusEventLock);
  kova_check(bus->current_handle == nullptr);
  bus->current_handle = handle;
  bus->callback(bus, KovaHalI2cBusEventActivate);
  handle->callback(handle, KovaHalI2cBusHandleEventActivate);
}

void kova_hal_i2c_release(KovaHalI2cBusHandle* handle) {
  kova_check(handle != nullptr);
  KovaHalI2cBus* bus = handle->bus;
  kova_check(bus->current_handle == handle);
  handle->callback(handle, KovaHalI2cBusHandleEventDeactivate);
  bus->callback(bus, KovaHalI2cBusEventDeactivate);
  // The owner is cleared before the unlock event; the other way round, the next thread's acquire
  // could still find the old handle and crash.
  bus->current_handle = nullptr;
  bus->callback(bus, KovaHalI2cBusEventUnlock);
}

bool kova_hal_i2c_tx_ext(KovaHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data, size_t size,
                         KovaHalI2cBegin begin, KovaHalI2cEnd end, uint32_t timeout) {
  kova_check(data != nullptr || size == 0);
  return transaction(handle, address, ten_bit, nullptr, data, size, begin, end, timeout);
}

bool kova_hal_i2c_rx_ext(KovaHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         KovaHalI2cBegin begin, KovaHalI2cEnd end, uint32_t timeout) {
  // Required even for a size of 0, since transaction tells a read from a write by the receive
  // pointer being non-null.
  kova_check(data != nullptr);
  return transaction(handle, address, ten_bit, data, nullptr, size, begin, end, timeout);
}

bool kova_hal_i2c_tx(KovaHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout) {
  kova_check(timeout > 0);
  return kova_hal_i2c_tx_ext(handle, address, false, data, size, KovaHalI2cBeginStart, KovaHalI2cEndStop, timeout);
}

bool kova_hal_i2c_trx(KovaHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout) {
  // Two complete transfers with a STOP between them, not a repeated START. The read is skipped if
  // the write fails, and each has the full timeout, so the call can take twice that long.
  return kova_hal_i2c_tx_ext(handle, address, false, tx_data, tx_size, KovaHalI2cBeginStart, KovaHalI2cEndStop,
                             timeout) &&
         kova_hal_i2c_rx_ext(handle, address, false, rx_data, rx_size, KovaHalI2cBeginStart, KovaHalI2cEndStop,
                             timeout);
}

bool kova_hal_i2c_read_reg_8(KovaHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data,
                             uint32_t timeout) {
  kova_check(handle != nullptr);
  return kova_hal_i2c_trx(handle, address, &reg, 1, data, 1, timeout);
}

bool kova_hal_i2c_read_mem(KovaHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data, size_t len,
                           uint32_t timeout) {
  kova_check(handle != nullptr);
  return kova_hal_i2c_trx(handle, address, &mem_addr, 1, data, len, timeout);
}

bool kova_hal_i2c_write_reg_8(KovaHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t data,
                              uint32_t timeout) {
  kova_check(handle != nullptr);
  const uint8_t bytes[2] = {reg, data};
  return kova_hal_i2c_tx(handle, address, bytes, sizeof bytes, timeout);
}

bool kova_hal_i2c_write_reg_16(KovaHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t value,
                               uint32_t timeout) {
  kova_check(handle != nullptr);
  // The high byte goes first: value 0x1234 is sent as the register number, 0x12, 0x34.
  const uint8_t bytes[3] = {reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return kova_hal_i2c_tx(handle, address, bytes, sizeof bytes, timeout);
}
