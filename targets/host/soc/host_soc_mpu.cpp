/*
 * Holds the registers of a memory protection unit and answers whether an access would be allowed;
 * it blocks nothing itself. Writes go to the region that RNR selects, and host_chip_mpu_allows
 * searches them all. The count of waits for interrupt shares the struct, so mpu_reset clears it
 * too.
 */
#include "soc/host_soc_mpu.h"

#include "host_chip_model.h"
#include "host_chip_reset.h"

namespace host_chip_detail {
namespace {

struct Region {
  uint32_t rbar;
  uint32_t rlar;
};
struct Mpu {
  uint32_t ctrl;
  uint32_t rnr;
  uint32_t mair0;
  Region region[kHostMpuRegions];
  uint32_t wfi_count;
};
Mpu g_mpu;

uint32_t mpu_read(void*, uint32_t reg) {
  // RNR can hold 0..255; the remainder keeps the index inside the array.
  uint8_t n = static_cast<uint8_t>(g_mpu.rnr % kHostMpuRegions);
  switch (reg) {
    case HostMpuCtrl: return g_mpu.ctrl;
    case HostMpuRnr: return g_mpu.rnr;
    case HostMpuRbar: return g_mpu.region[n].rbar;
    case HostMpuRlar: return g_mpu.region[n].rlar;
    case HostMpuMair0: return g_mpu.mair0;
    default: return 0;
  }
}

void mpu_write(void*, uint32_t reg, uint32_t value) {
  uint8_t n = static_cast<uint8_t>(g_mpu.rnr % kHostMpuRegions);
  switch (reg) {
    case HostMpuCtrl: g_mpu.ctrl = value & (kMpuCtrlEnable | kMpuCtrlHfNmiEna | kMpuCtrlPrivDefEna); break;
    case HostMpuRnr: g_mpu.rnr = value & 0xFF; break;
    case HostMpuRbar: g_mpu.region[n].rbar = value; break;
    case HostMpuRlar: g_mpu.region[n].rlar = value; break;
    case HostMpuMair0: g_mpu.mair0 = value; break;
    default: break;
  }
}
constexpr HostPeripheralOps kMpuOps{mpu_read, mpu_write, nullptr};

}  // namespace

void mpu_reset() { g_mpu = Mpu{}; }

}  // namespace host_chip_detail

using namespace host_chip_detail;

HostPeripheral host_chip_mpu{&kMpuOps, nullptr};

bool host_chip_mpu_allows(uint32_t address, HostMpuAccess access) {
  ChipLock lock(chip_mutex());
  if (!(g_mpu.ctrl & kMpuCtrlEnable)) return true;
  // Overlapping regions: the highest-numbered one decides.
  for (int n = kHostMpuRegions - 1; n >= 0; --n) {
    const Region& r = g_mpu.region[n];
    uint32_t base = r.rbar & kMpuRbarBaseMask;
    // The limit is inclusive and covers its whole 32-byte block: 0x20000FE0 reaches 0x20000FFF.
    uint32_t limit = (r.rlar & kMpuRlarLimitMask) | 0x1F;
    // A disabled region decides nothing, so the search goes on to lower numbers.
    if (!(r.rlar & kMpuRlarEn) || address < base || address > limit) continue;
    uint32_t ap = (r.rbar >> kMpuRbarApShift) & 3;
    switch (access) {
      case HostMpuRead: return true;
      // Values 0 and 1 allow writing, 2 and 3 are read-only; the caller's privilege is not
      // considered.
      case HostMpuWrite: return ap < 2;
      case HostMpuExecute: return !(r.rbar & kMpuRbarXn);
    }
  }
  return (g_mpu.ctrl & kMpuCtrlPrivDefEna) != 0;  // the default memory map
}

// Counts the call and returns at once, without sleeping.
void host_chip_wait_for_interrupt() {
  ChipLock lock(chip_mutex());
  ++g_mpu.wfi_count;
}

uint32_t host_chip_wfi_count() {
  ChipLock lock(chip_mutex());
  return g_mpu.wfi_count;
}
