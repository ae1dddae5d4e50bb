/*
 * Draws 32-bit words from the hardware generator, for single values, buffers and the TLS library
 * alike. Each request takes the mutex and switches the generator on, polls for words, then
 * switches it off and releases the mutex. The init must run first, since it creates that mutex.
 */
#include "kova_hal/kova_hal_random.h"

#include <cstdlib>
#include <cstring>

#include "kova/core/check.h"
#include "kova/core/mutex.h"
#include "kova_hal/kova_hal_bus.h"
#include "soc/host_chip.h"
#include "soc/host_soc_rng.h"

static KovaMutex* kova_hal_rng_mutex = nullptr;

namespace {

void rng_on() {
  kova_check(kova_mutex_acquire(kova_hal_rng_mutex, KovaWaitForever) == KovaStatusOk);
  host_chip_set_bits(&host_chip_rng, HostRngCr, kRngCrRngEn);
}

void rng_off() {
  host_chip_clear_bits(&host_chip_rng, HostRngCr, kRngCrRngEn);
  kova_check(kova_mutex_release(kova_hal_rng_mutex) == KovaStatusOk);
}

// One word with the generator on. No time-out: a generator that never gets
// ready stops the caller here.
uint32_t read_word() {
  for (;;) {
    uint32_t sr = host_chip_read(&host_chip_rng, HostRngSr);
    if (sr & kRngSrCecs) host_chip_clear_bits(&host_chip_rng, HostRngSr, kRngSrCeis);
    if (sr & kRngSrSecs) {
      host_chip_clear_bits(&host_chip_rng, HostRngSr, kRngSrSeis);
      // After a seed error, twelve reads discard what the generator's pipeline still holds.
      for (int i = 0; i < 12; ++i) (void)host_chip_read(&host_chip_rng, HostRngDr);
    }
    // Read afresh, since the clearing above may have changed the status; a word is taken only with
    // no error current.
    sr = host_chip_read(&host_chip_rng, HostRngSr);
    if (sr & (kRngSrCecs | kRngSrSecs)) continue;
    if (sr & kRngSrDrdy) return host_chip_read(&host_chip_rng, HostRngDr);
  }
}

}  // namespace

void kova_hal_random_init(void) {
  kova_hal_bus_enable(KovaHalBusRNG);
  host_chip_clear_bits(&host_chip_rcc, HostRccCcipr2, 3u << kRccCcipr2RngSelShift);
  kova_hal_rng_mutex = kova_mutex_alloc(KovaMutexTypeNormal);
  // Has to follow the mutex allocation, as the get acquires it.
  srand(kova_hal_random_get());
}

uint32_t kova_hal_random_get(void) {
  rng_on();
  uint32_t word = read_word();
  rng_off();
  return word;
}

void kova_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
  kova_check(buf != nullptr);
  kova_check(len != 0);
  rng_on();
  for (uint32_t done = 0; done < len; done += 4) {
    uint32_t word = read_word();
    // The last word may be used in part: a length of 10 copies 4, 4 and 2 bytes.
    std::memcpy(buf + done, &word, len - done < 4 ? len - done : 4);  // bytes in memory order
  }
  rng_off();
}

extern "C" int mbedtls_psa_external_get_random(void*, uint8_t* output, size_t output_size, size_t* output_length) {
  // An `output_size` of 0 crashes in the fill's length check.
  kova_hal_random_fill_buf(output, static_cast<uint32_t>(output_size));
  *output_length = output_size;
  return 0;
}
