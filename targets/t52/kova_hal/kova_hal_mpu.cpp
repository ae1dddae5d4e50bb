/*
 * Programs MPU regions through one helper, which the NULL area and the stack guard both reach with
 * their own access rights. Every region change switches the MPU off, rewrites the region and
 * switches it on again, so it ends enabled whatever its state before.
 */
#include "kova_hal/kova_hal_mpu.h"

#include "kova/core/check.h"
#include "kova/core/log.h"
#include "soc/host_chip.h"
#include "soc/host_soc_mpu.h"

#define TAG "MPU"

namespace {

constexpr uint32_t kApPrivilegedReadOnly = 2;
constexpr uint32_t kApReadOnly = 3;

void protect(KovaHalMpuRegion region, uint32_t address, uint32_t size, uint32_t ap, bool execute_never) {
  kova_check(address % 32 == 0 && size % 32 == 0);
  kova_check(size != 0);
  kova_hal_mpu_disable();
  // RNR selects the region that the next two writes land in, so it must come first.
  host_chip_write(&host_chip_mpu, HostMpuRnr, region);
  host_chip_write(&host_chip_mpu, HostMpuRbar,
                  (address & kMpuRbarBaseMask) | ap << kMpuRbarApShift | (execute_never ? kMpuRbarXn : 0));
  // The limit names the last 32-byte block inside the region: base 0 with size 0x100000 gives
  // 0xFFFFE0.
  host_chip_write(&host_chip_mpu, HostMpuRlar, ((address + size - 32) & kMpuRlarLimitMask) | kMpuRlarEn);
  kova_hal_mpu_enable();
}

}  // namespace

void kova_hal_mpu_init(void) {
  kova_hal_mpu_enable();
  kova_hal_mpu_protect_no_access(KovaHalMpuRegionNULL, 0x00000000, 0x00100000);
  KOVA_LOG_I(TAG, "Init OK");
}

void kova_hal_mpu_enable(void) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  host_chip_write(&host_chip_mpu, HostMpuCtrl, kMpuCtrlEnable | kMpuCtrlPrivDefEna);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void kova_hal_mpu_disable(void) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  host_chip_write(&host_chip_mpu, HostMpuCtrl, 0);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void kova_hal_mpu_protect_no_access(KovaHalMpuRegion region, uint32_t address, uint32_t size) {
  protect(region, address, size, kApPrivilegedReadOnly, true);
}

void kova_hal_mpu_protect_read_only(KovaHalMpuRegion region, uint32_t address, uint32_t size) {
  protect(region, address, size, kApReadOnly, false);
}

void kova_hal_mpu_set_stack_protection(uint32_t* stack) {
  uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack));
  // Rounding up keeps the guard from reaching below the stack: 0x20000104 becomes 0x20000140.
  address = (address + 63) & ~63u;
  kova_hal_mpu_protect_read_only(KovaHalMpuRegionStack, address, 32);
}
