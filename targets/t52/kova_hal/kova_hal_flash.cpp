/*
 * Programs and reads the OTP area and clears one option bit, all through the flash controller's
 * status and control registers. A write follows a fixed path: check for blank, unlock, program
 * quad-word by quad-word, lock again. Broken preconditions, timeouts and controller errors crash;
 * the one failure reported to a caller is an OTP range that is not blank.
 */
#include "kova_hal/kova_hal_flash.h"

#include "kova/core/check.h"
#include "kova_hal/kova_hal_cortex.h"
#include "soc/host_chip.h"
#include "soc/host_soc_otp.h"

namespace {

constexpr uint32_t kTimeoutUs = 1'000'000;

uint32_t sr() { return host_chip_read(&host_chip_flash_ctrl, HostFlashNsSr); }
uint32_t cr() { return host_chip_read(&host_chip_flash_ctrl, HostFlashNsCr); }

// Waits until `bits` of the status register are clear; crashes with `what`
// at the deadline.
void wait_clear(uint32_t bits, const char* what) {
  KovaHalCortexTimer timer = kova_hal_cortex_timer_get(kTimeoutUs);
  while (sr() & bits) {
    if (kova_hal_cortex_timer_is_expired(timer)) kova_crash(what);
  }
}

// Status flags are cleared by writing 1 to them, so this write leaves the other flags alone.
void clear_errors() { host_chip_write(&host_chip_flash_ctrl, HostFlashNsSr, kFlashSrErrors); }

uint32_t read_word(uint32_t address) { return host_chip_flash_read32(address); }

}  // namespace

void kova_hal_flash_unlock(void) {
  // The lock must be closed on entry, so unlocks do not nest: a second one without a lock in
  // between crashes here. The two keys must go in this order.
  kova_check(cr() & kFlashCrLock);
  host_chip_write(&host_chip_flash_ctrl, HostFlashNsKeyr, kFlashKey1);
  host_chip_write(&host_chip_flash_ctrl, HostFlashNsKeyr, kFlashKey2);
  kova_check(!(cr() & kFlashCrLock));
}

void kova_hal_flash_lock(void) {
  host_chip_set_bits(&host_chip_flash_ctrl, HostFlashNsCr, kFlashCrLock);
  kova_check(cr() & kFlashCrLock);
}

void kova_hal_flash_ob_unlock(void) {
  // The option lock is a second lock behind the first, so kova_hal_flash_unlock has to come before
  // this.
  kova_check(!(cr() & kFlashCrLock));
  kova_check(cr() & kFlashCrOptLock);
  host_chip_write(&host_chip_flash_ctrl, HostFlashOptKeyr, kFlashOptKey1);
  host_chip_write(&host_chip_flash_ctrl, HostFlashOptKeyr, kFlashOptKey2);
  kova_check(!(cr() & kFlashCrOptLock));
}

void kova_hal_flash_read_otp(uint32_t base, uint8_t* data, size_t length) {
  kova_assert(data != nullptr);
  kova_assert(base >= kKovaHalFlashOtpBase && length <= kKovaHalFlashOtpEnd + 1 - base);
  for (size_t i = 0; i < length; ++i) {
    uint32_t at = base + static_cast<uint32_t>(i);
    // Flash is read as aligned words and the byte is shifted out: for address 0x0BFA0006 the word
    // at 0x0BFA0004 is read and shifted right by 16.
    data[i] = static_cast<uint8_t>(read_word(at & ~3u) >> (8 * (at & 3)));
  }
}

bool kova_hal_flash_program_otp(uint32_t base, const uint8_t* data, uint16_t length) {
  kova_assert(base >= kKovaHalFlashOtpBase);
  // Subtraction, not base + length - 1: a length of 0 or a base near the
  // top of the address space must not wrap past the end check.
  kova_assert(base <= kKovaHalFlashOtpEnd && length <= kKovaHalFlashOtpEnd + 1 - base);
  kova_assert(base % 16 == 0);
  kova_assert(data != nullptr);
  // Every word the write touches must still be blank.
  for (uint32_t at = base; at < base + length; at += 4) {
    if (read_word(at) != 0xFFFFFFFF) return false;
  }
  // Masked until the lock is closed again, so nothing on this core interrupts a half-filled
  // quad-word.
  KOVA_CRITICAL_ENTER();
  kova_hal_flash_unlock();
  host_chip_clear_bits(&host_chip_flash_ctrl, HostFlashNsCr, kFlashCrBwr);
  for (uint32_t done = 0; done < length; done += 16) {
    uint32_t words[4];
    for (uint32_t w = 0; w < 4; ++w) {
      words[w] = 0;
      for (uint32_t b = 0; b < 4; ++b) {
        uint32_t i = done + 4 * w + b;
        // A length of 20 takes two rounds: the second uses bytes 16 to 19 and fills the remaining
        // 12 with 0xFF.
        uint32_t byte = i < length ? data[i] : 0xFF;
        // The first byte goes into the lowest bits, the order in which kova_hal_flash_read_otp
        // takes them out.
        words[w] |= byte << (8 * b);
      }
    }
    wait_clear(kFlashSrBsy, "BSY timeout: QW pre-write");
    if (sr() & kFlashSrWdw) {
      clear_errors();
      wait_clear(kFlashSrWdw, "WDW timeout: QW pre-write");
    }
    // Old error flags go first, so the check after the write reports this quad-word alone.
    clear_errors();
    host_chip_set_bits(&host_chip_flash_ctrl, HostFlashNsCr, kFlashCrPg);
    for (uint32_t w = 0; w < 4; ++w) host_chip_flash_write32(base + done + 4 * w, words[w]);
    wait_clear(kFlashSrWdw, "WDW timeout: QW write");
    wait_clear(kFlashSrBsy, "BSY clear timeout: QW write");
    host_chip_write(&host_chip_flash_ctrl, HostFlashNsSr, kFlashSrEop);
    if (sr() & kFlashSrErrors) kova_crash("error: QW write");
    host_chip_clear_bits(&host_chip_flash_ctrl, HostFlashNsCr, kFlashCrPg);
  }
  host_chip_clear_bits(&host_chip_flash_ctrl, HostFlashNsCr, kFlashCrPg | kFlashCrBwr);
  kova_hal_flash_lock();
  KOVA_CRITICAL_EXIT();
  return true;
}

void kova_hal_flash_init(void) {
  // This test also ends the reset cycle: once the cleared option has been loaded, the next start
  // returns here.
  if (!(host_chip_read(&host_chip_flash_ctrl, HostFlashOptr) & kFlashOptrPa15PupEn)) return;
  // One deadline of a second covers both waits below, not a second for each.
  KovaHalCortexTimer timer = kova_hal_cortex_timer_get(kTimeoutUs);
  KOVA_CRITICAL_ENTER();
  while (sr() & kFlashSrBsy) {
    if (kova_hal_cortex_timer_is_expired(timer)) kova_crash("BSY timeout");
  }
  kova_hal_flash_unlock();
  kova_hal_flash_ob_unlock();
  host_chip_clear_bits(&host_chip_flash_ctrl, HostFlashOptr, kFlashOptrPa15PupEn);
  // The changed option value is programmed by this start bit; the register write alone does not
  // store it.
  host_chip_set_bits(&host_chip_flash_ctrl, HostFlashNsCr, kFlashCrOptStrt);
  while (sr() & kFlashSrBsy) {
    if (kova_hal_cortex_timer_is_expired(timer)) kova_crash("BSY timeout: programming option bytes");
  }
  kova_check(!(sr() & (kFlashSrOptWErr | kFlashSrPgsErr)));
  // Loading the options resets the chip.
  host_chip_set_bits(&host_chip_flash_ctrl, HostFlashNsCr, kFlashCrOblLaunch);
  kova_hal_flash_lock();
  KOVA_CRITICAL_EXIT();
  kova_check(!(host_chip_read(&host_chip_flash_ctrl, HostFlashOptr) & kFlashOptrPa15PupEn));
}
