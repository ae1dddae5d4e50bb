#include "kova/core/hardware.h"

#include <atomic>

namespace {
// Set before the core starts; atomic because a test's next boot sets it
// again while the host threads of the last one may still read it.
std::atomic<const KovaHardware*> g_hardware{nullptr};
}  // namespace

void kova_hardware_set(const KovaHardware* hardware) { g_hardware.store(hardware, std::memory_order_release); }

const KovaHardware* kova_hardware_get(void) {
  const KovaHardware* hardware = g_hardware.load(std::memory_order_acquire);
  // Without the table not even the crash routine can halt.
  if (hardware == nullptr) __builtin_trap();
  return hardware;
}
