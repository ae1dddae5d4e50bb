/*
 * Models the random number generator as state advanced by register accesses, with readiness worked
 * out from the clock on each status read. Words queued by a test are served first, then those of a
 * software generator that rng_reset seeds. An injected seed error holds data back until the
 * firmware has gone through the recovery sequence in rng_read.
 */
#include "soc/host_soc_rng.h"

#include <deque>
#include <random>

#include "host_chip_model.h"
#include "host_chip_reset.h"
#include "kernel/kernel_controller.h"
#include "soc/host_soc_otp.h"

namespace host_chip_detail {
namespace {

constexpr uint64_t kWordNs = 2'000;  // conditioning of the next word

struct Rng {
  uint32_t cr;
  uint32_t sr_flags;  // CEIS, SEIS
  bool seed_error;
  uint32_t discards_left;
  uint64_t ready_at;
  uint64_t state;
  std::deque<uint32_t> queued;
  uint32_t read_count;
};
Rng g_rng;

uint32_t next_word() {
  // Queued words leave the generator's state alone, so its own sequence resumes where it stood.
  if (!g_rng.queued.empty()) {
    uint32_t w = g_rng.queued.front();
    g_rng.queued.pop_front();
    return w;
  }
  // splitmix64
  uint64_t z = (g_rng.state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
}

bool running() { return (g_rng.cr & kRngCrRngEn) && clocked(BusAhb2Grp1, 18); }

uint32_t status() {
  uint32_t sr = g_rng.sr_flags;
  if (g_rng.seed_error) sr |= kRngSrSecs;
  if (running() && !g_rng.seed_error && now_ns() >= g_rng.ready_at) sr |= kRngSrDrdy;
  return sr;
}

uint32_t rng_read(void*, uint32_t reg) {
  switch (reg) {
    case HostRngCr: return g_rng.cr;
    case HostRngSr: return status();
    case HostRngDr: {
      if (!running()) return 0;
      // Sampled before the state changes below, so the read that ends a seed error still returns
      // 0.
      bool ready = (status() & kRngSrDrdy) != 0;
      ++g_rng.read_count;
      // Reads count towards recovery only once SEIS has been cleared. From 12, the twelfth such
      // read ends the error.
      if (g_rng.seed_error && !(g_rng.sr_flags & kRngSrSeis) && g_rng.discards_left > 0 && --g_rng.discards_left == 0) {
        g_rng.seed_error = false;  // the generator has started over
      }
      // Even a read that came too early restarts the wait: with ready_at 5000, a read at 4000
      // returns 0 and moves it to 6000.
      g_rng.ready_at = now_ns() + kWordNs;
      return ready ? next_word() : 0;
    }
    default: return 0;
  }
}

void rng_write(void*, uint32_t reg, uint32_t value) {
  if (!clocked(BusAhb2Grp1, 18)) return;
  if (reg == HostRngCr) {
    // Only switching from off to on starts the wait; rewriting an enabled generator does not.
    if ((value & kRngCrRngEn) && !(g_rng.cr & kRngCrRngEn)) g_rng.ready_at = now_ns() + kWordNs;
    g_rng.cr = value;
  } else if (reg == HostRngSr) {
    // The interrupt flags clear by writing 0.
    g_rng.sr_flags &= value & (kRngSrCeis | kRngSrSeis);
  }
}
constexpr HostPeripheralOps kRngOps{rng_read, rng_write, nullptr};

}  // namespace

void rng_reset() {
  // Also drops queued words and the read count.
  g_rng = Rng{};
  if (kernel_clock_is_virtual()) {
    // The id fixes the seed in virtual time, so runs with the same id repeat. Word 0 fills the
    // high half, word 1 the low half, and word 2 is mixed across bits 16 to 47.
    g_rng.state = uint64_t{uid_word(0)} << 32 ^ uid_word(1) ^ uint64_t { uid_word(2) } << 16;
  } else {
    std::random_device random;
    g_rng.state = uint64_t{random()} << 32 | random();
  }
}

}  // namespace host_chip_detail

using namespace host_chip_detail;

HostPeripheral host_chip_rng{&kRngOps, nullptr};

void host_chip_rng_queue(std::initializer_list<uint32_t> words) {
  ChipLock lock(chip_mutex());
  g_rng.queued.insert(g_rng.queued.end(), words.begin(), words.end());
}

void host_chip_rng_inject_seed_error() {
  ChipLock lock(chip_mutex());
  g_rng.seed_error = true;
  g_rng.sr_flags |= kRngSrSeis;
  g_rng.discards_left = 12;
}

uint32_t host_chip_rng_words_read() {
  ChipLock lock(chip_mutex());
  return g_rng.read_count;
}
